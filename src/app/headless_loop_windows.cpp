#include "app/headless_loop.h"

#include "common/message_loop_windows.h"

namespace quillor {

struct THeadlessLoop::TImpl {
    TMessageLoopDispatcher Loop;
};

THeadlessLoop::THeadlessLoop()
    : m_impl(std::make_unique<TImpl>())
{
}

THeadlessLoop::~THeadlessLoop() = default;

MainThreadDispatcher& THeadlessLoop::Dispatcher()
{
    return m_impl->Loop;
}

int THeadlessLoop::Run()
{
    return m_impl->Loop.run();
}

void THeadlessLoop::Quit(int code)
{
    m_impl->Loop.quit(code);
}

} // namespace quillor
