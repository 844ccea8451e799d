#pragma once
// The main-thread queue on top of the Qt event loop.

#include "common/mainthread.h"

#include <atomic>

namespace quillor {

class QtDispatcher final : public MainThreadDispatcher {
public:
    // Queues fn on the application object's thread; false once the loop has ended.
    bool post(std::function<void()> fn) override;
    void setStopped() { m_stopped = true; }

private:
    std::atomic<bool> m_stopped {false};
};

} // namespace quillor
