#pragma once
// The main-thread queue on top of the Qt event loop. The work travels through a queue of our own
// under our own mutex; the loop is only woken, through an eventfd that a socket notifier of the GUI
// thread watches. Nothing is allocated on one thread and freed on another inside Qt, so every
// hand-over is visible to the thread checker.

#include "common/mainthread.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QSocketNotifier;

namespace quillor {

class TQtDispatcher final : public IMainThreadDispatcher {
public:
    // Created on the GUI thread, after the application object.
    TQtDispatcher();
    ~TQtDispatcher() override;
    TQtDispatcher(const TQtDispatcher&) = delete;
    TQtDispatcher& operator=(const TQtDispatcher&) = delete;

    // Queues fn for the GUI thread; false once the loop has ended.
    bool Post(std::function<void()> fn) override;
    // After the loop has ended: refuses new work (senders then call directly) and runs what was
    // queued meanwhile, so that no sender waits for ever.
    void Stop();

private:
    void RunQueued();

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
    bool m_stopped = false;
    int m_wakeFd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace quillor
