#include "app/headless_loop.h"

namespace quillor {

struct THeadlessLoop::TImpl {
    QueueDispatcher Queue;
};

THeadlessLoop::THeadlessLoop()
    : m_impl(std::make_unique<TImpl>())
{
}

THeadlessLoop::~THeadlessLoop() = default;

MainThreadDispatcher& THeadlessLoop::Dispatcher()
{
    return m_impl->Queue;
}

int THeadlessLoop::Run()
{
    return m_impl->Queue.run();
}

void THeadlessLoop::Quit(int code)
{
    m_impl->Queue.quit(code);
}

} // namespace quillor
