#include "app/server_core.h"

namespace quillor {

std::uint64_t TConnections::Add(TStopSignal stop)
{
    std::lock_guard lock(m_mutex);
    const std::uint64_t id = m_nextId++;
    m_stops.emplace(id, std::move(stop));
    ++m_count;
    return id;
}

void TConnections::Remove(std::uint64_t id)
{
    {
        std::lock_guard lock(m_mutex);
        m_stops.erase(id);
        --m_count;
    }
    m_ended.notify_all();
}

void TConnections::SignalAll(bool force)
{
    std::lock_guard lock(m_mutex);
    for (auto& [id, stop] : m_stops) {
        stop(force);
    }
}

bool TConnections::WaitUntilNone(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    return m_ended.wait_until(lock, deadline, [this] { return m_count.load() == 0; });
}

TServerCore::TServerCore(TServerOptions options, THttpHandler handler)
    : Options(std::move(options))
    , Handler(std::move(handler))
    , Pool(Options.MaxWorkers)
{
}

} // namespace quillor
