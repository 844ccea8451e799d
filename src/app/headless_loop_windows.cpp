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

IMainThreadDispatcher& THeadlessLoop::Dispatcher()
{
    return m_impl->Loop;
}

int THeadlessLoop::Run()
{
    return m_impl->Loop.Run();
}

void THeadlessLoop::Quit(int code)
{
    m_impl->Loop.Quit(code);
}

} // namespace quillor
