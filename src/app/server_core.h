#pragma once
// What the listener's parts share: the options, the envelope, the TLS context, the event loops, the
// worker pool and the register of open connections. Owned by the server; work that runs on a
// worker thread holds it too, so that work abandoned at a stop finds it still there.

#include "app/body_budget.h"
#include "app/http_message.h"
#include "app/server_options.h"
#include "app/tls_context.h"
#include "app/worker_pool.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quillor {

// The open connections and how to reach each on its own strand.
class TConnections {
public:
    // force: false when the server starts to stop (an idle connection closes, a busy one after its
    // answer), true at the stop's deadline (closes whatever it is doing).
    using TStopSignal = std::function<void(bool force)>;

    // Since when a connection has been idle (steady clock ticks), 0 while it is not. Written by
    // the connection, read here when room is needed.
    using TIdleMark = std::shared_ptr<std::atomic<std::int64_t>>;

    std::uint64_t Add(TStopSignal stop, TIdleMark idleSince = {}, std::function<void()> evict = {});
    void Remove(std::uint64_t id);
    std::size_t Count() const { return m_count.load(); }
    void SignalAll(bool force);
    // True when every connection has ended before the deadline.
    bool WaitUntilNone(std::chrono::steady_clock::time_point deadline);
    // Asks the connection idle the longest to close (it does unless a request has come meanwhile);
    // false when none is idle.
    bool CloseLongestIdle();

private:
    struct TEntry {
        TStopSignal Stop;
        TIdleMark IdleSince;
        std::function<void()> Evict;
    };
    mutable std::mutex m_mutex;
    std::condition_variable m_ended;
    std::map<std::uint64_t, TEntry> m_stops;
    std::uint64_t m_nextId = 0;
    std::atomic<std::size_t> m_count {0};
};

// One event loop per core, each run by one thread that never waits for anything but I/O.
struct TEventLoop {
    boost::asio::io_context Context {1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> Work;
    std::thread Thread;
};

struct TServerCore : std::enable_shared_from_this<TServerCore> {
    TServerCore(TServerOptions options, THttpHandler handler);

    TServerOptions Options;
    THttpHandler Handler;
    TTlsContext Tls;
    std::atomic<bool> Stopping {false};
    TConnections Connections; // before the loops: connections still queued there report here
    TWorkerPool Pool;
    TBodyBudget BodyBudget;
    std::atomic<std::size_t> NextLoop {0}; // new connections go to the loops in turn

    // Posts fn to a connection's executor unless the loops have been stopped for good (fn is then
    // dropped: nothing would ever run it).
    template <typename Executor, typename F> bool PostToLoop(const Executor& executor, F&& fn)
    {
        std::lock_guard lock(m_loopsMutex);
        if (!m_loopsRunning) {
            return false;
        }
        boost::asio::post(executor, std::forward<F>(fn));
        return true;
    }
    void SetLoopsRunning(bool running)
    {
        std::lock_guard lock(m_loopsMutex);
        m_loopsRunning = running;
    }

    std::vector<std::unique_ptr<TEventLoop>> Loops; // declared last: they go first

private:
    std::mutex m_loopsMutex;
    bool m_loopsRunning = false;
};

} // namespace quillor
