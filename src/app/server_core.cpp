#include "app/server_core.h"

namespace quillor {

std::uint64_t TConnections::Add(TStopSignal stop, TIdleMark idleSince, std::function<void()> evict)
{
    std::lock_guard lock(m_mutex);
    const std::uint64_t id = m_nextId++;
    m_stops.emplace(id, TEntry {std::move(stop), std::move(idleSince), std::move(evict)});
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
    for (auto& [id, entry] : m_stops) {
        entry.Stop(force);
    }
}

bool TConnections::CloseLongestIdle()
{
    std::lock_guard lock(m_mutex);
    TEntry* oldest = nullptr;
    std::int64_t oldestSince = 0;
    for (auto& [id, entry] : m_stops) {
        if (!entry.IdleSince || !entry.Evict) {
            continue;
        }
        const std::int64_t since = entry.IdleSince->load();
        if (since != 0 && (oldest == nullptr || since < oldestSince)) {
            oldest = &entry;
            oldestSince = since;
        }
    }
    // Claimed: the next look picks another one while this one closes.
    if (oldest == nullptr || !oldest->IdleSince->compare_exchange_strong(oldestSince, 0)) {
        return false;
    }
    oldest->Evict();
    return true;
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
    , BodyBudget(Options.BodyMemory != 0 ? Options.BodyMemory : DefaultBodyMemory())
{
}

} // namespace quillor
