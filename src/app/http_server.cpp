#include "app/http_server.h"

#include "app/listener.h"
#include "app/server_core.h"

#include <algorithm>
#include <exception>
#include <future>
#include <thread>

namespace quillor {

namespace {

// How long the loops get to carry out the closing of every connection.
constexpr std::chrono::milliseconds kCloseTime {500};

// A loop thread: nothing that runs there may end the thread (and the process) with an exception.
void RunLoop(TEventLoop& loop)
{
    for (;;) {
        try {
            loop.Context.run();
            return;
        } catch (...) {
            // One handler failed; the others go on.
        }
    }
}

} // namespace

THttpServer::THttpServer(TServerOptions options, THttpHandler handler)
    : m_core(std::make_shared<TServerCore>(std::move(options), std::move(handler)))
{
}

THttpServer::~THttpServer()
{
    Stop();
}

const TServerOptions& THttpServer::Options() const
{
    return m_core->Options;
}

bool THttpServer::Active() const
{
    return m_active;
}

void THttpServer::Start(const TTlsFiles& tls)
{
    if (m_active) {
        return;
    }
    TServerCore& core = *m_core;
    core.Tls.Load(tls);
    if (core.Loops.empty()) {
        const std::size_t count = std::max(2u, std::thread::hardware_concurrency());
        for (std::size_t i = 0; i < count; ++i) {
            core.Loops.push_back(std::make_unique<TEventLoop>());
        }
    }
    std::vector<std::shared_ptr<TListener>> listeners;
    for (const std::uint16_t port : core.Options.Ports) {
        listeners.push_back(std::make_shared<TListener>(core, core.Loops[0]->Context, port));
    }
    core.Stopping = false;
    core.Pool.Restart();
    for (auto& loop : core.Loops) {
        loop->Context.restart();
        loop->Work.emplace(loop->Context.get_executor());
    }
    core.SetLoopsRunning(true);
    for (auto& loop : core.Loops) {
        loop->Thread = std::thread([&loop = *loop] { RunLoop(loop); });
    }
    m_listeners = std::move(listeners);
    for (auto& listener : m_listeners) {
        listener->Run();
    }
    m_active = true;
}

bool THttpServer::Stop()
{
    if (!m_active) {
        return true;
    }
    m_active = false;
    TServerCore& core = *m_core;
    const auto deadline = std::chrono::steady_clock::now() + core.Options.StopGrace;
    core.Stopping = true;
    for (auto& listener : m_listeners) {
        listener->Close();
    }
    // Idle connections close now; busy ones after their answer, until the deadline.
    core.Connections.SignalAll(false);
    if (!core.Connections.WaitUntilNone(deadline)) {
        core.Connections.SignalAll(true);
    }
    // Every loop carries out what was posted to it (the closings) before it is stopped.
    std::vector<std::future<void>> drained;
    for (auto& loop : core.Loops) {
        auto done = std::make_shared<std::promise<void>>();
        drained.push_back(done->get_future());
        boost::asio::post(loop->Context, [done] { done->set_value(); });
    }
    for (auto& future : drained) {
        future.wait_for(kCloseTime);
    }
    core.SetLoopsRunning(false);
    for (auto& loop : core.Loops) {
        loop->Work.reset();
        loop->Context.stop();
    }
    for (auto& loop : core.Loops) {
        loop->Thread.join();
    }
    m_listeners.clear();
    // Work not started yet is dropped; work still running now is abandoned.
    return core.Pool.Stop(std::chrono::steady_clock::now() + kCloseTime);
}

void THttpServer::ReloadTls(const TTlsFiles& tls)
{
    m_core->Tls.Load(tls);
}

} // namespace quillor
