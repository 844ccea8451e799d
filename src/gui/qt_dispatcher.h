#pragma once
// The main-thread queue on top of the Qt event loop.

#include "common/mainthread.h"

#include <mutex>

namespace quillor {

class QtDispatcher final : public MainThreadDispatcher {
public:
    // Queues fn on the application object's thread; false once the loop has ended.
    bool post(std::function<void()> fn) override;
    // After the loop has ended: refuses new work (senders then call directly) and runs what was
    // queued meanwhile, so that no sender waits for ever.
    void stop();

private:
    std::mutex m_mutex;
    bool m_stopped = false;
};

} // namespace quillor
