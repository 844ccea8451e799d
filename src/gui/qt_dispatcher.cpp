/*
 * Carries callables from other threads to the GUI thread. Post queues one and writes to an
 * eventfd; the notifier then fires in the event loop and RunQueued empties the queue. One mutex
 * guards the queue and the stop flag.
 */
#include "gui/qt_dispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdint>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quillor {

TQtDispatcher::TQtDispatcher()
    : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_wakeFd < 0) {
        throw std::runtime_error("eventfd failed");
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_wakeFd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
        std::uint64_t count = 0;
        // Reading resets the counter, or the notifier would keep firing. Three quick posts can
        // arrive as one wake-up, so RunQueued drains everything.
        [[maybe_unused]] const auto ignored = ::read(m_wakeFd, &count, sizeof count);
        RunQueued();
    });
}

TQtDispatcher::~TQtDispatcher()
{
    Stop();
    m_notifier.reset();
    ::close(m_wakeFd);
}

bool TQtDispatcher::Post(std::function<void()> fn)
{
    std::lock_guard lock(m_mutex);
    if (m_stopped || QCoreApplication::instance() == nullptr) {
        return false;
    }
    m_queue.push_back(std::move(fn));
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(m_wakeFd, &one, sizeof one);
    return true;
}

void TQtDispatcher::RunQueued()
{
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(m_mutex);
            if (m_queue.empty()) {
                return;
            }
            fn = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Called without the lock, so fn may itself call Post.
        fn();
    }
}

void TQtDispatcher::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped) {
            return;
        }
        m_stopped = true;
    }
    // With the flag set nothing more can be queued, so this drain is final.
    RunQueued();
}

} // namespace quillor
