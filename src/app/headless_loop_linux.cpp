#include "app/headless_loop.h"

namespace quillor {

struct THeadlessLoop::TImpl {
    TQueueDispatcher Queue;
};

THeadlessLoop::THeadlessLoop()
    : m_impl(std::make_unique<TImpl>())
{
}

THeadlessLoop::~THeadlessLoop() = default;

IMainThreadDispatcher& THeadlessLoop::Dispatcher()
{
    return m_impl->Queue;
}

int THeadlessLoop::Run()
{
    return m_impl->Queue.Run();
}

void THeadlessLoop::Quit(int code)
{
    m_impl->Queue.Quit(code);
}

} // namespace quillor
