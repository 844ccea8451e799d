#include "app/stop_requests.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <malloc.h>
#include <pthread.h>
#include <thread>

namespace quillor {

namespace {

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// The worker threads come and go with the load, and glibc hands threads arenas of their own, each
// keeping the peak it once held: a long-running agent grew without holding more. A few arenas are
// plenty when the engine serves one request at a time.
void LimitAllocatorArenas()
{
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
#endif
}

} // namespace

void PrepareProcess()
{
    LimitAllocatorArenas();
    // Stop signals are taken by the watcher thread; every thread started later inherits the mask.
    const sigset_t stopSignals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

class TStopRequestWatcher::TImpl {
public:
    explicit TImpl(std::function<void()> onStop)
        : m_onStop(std::move(onStop))
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~TImpl()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::function<void()> m_onStop;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;

    void Run()
    {
        const sigset_t set = StopSignals();
        while (!m_stop) {
            timespec timeout {0, 100 * 1000 * 1000};
            if (sigtimedwait(&set, nullptr, &timeout) > 0) {
                m_onStop();
            }
        }
    }
};

TStopRequestWatcher::TStopRequestWatcher(std::function<void()> onStop)
    : m_impl(std::make_unique<TImpl>(std::move(onStop)))
{
}

TStopRequestWatcher::~TStopRequestWatcher() = default;

} // namespace quillor
