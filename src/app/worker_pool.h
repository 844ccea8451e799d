#pragma once
// The home of the work that may wait: command bodies wait for csCrypto, the main thread, a card
// reader or CryptoService, sometimes for minutes. They run here, never on a connection's loop
// thread. Threads start when work arrives and none is free, up to a bound, and end after a while
// without work. Beyond the bound, work waits in arrival order for the first thread that frees up.
// Stopping does not wait for ever: work still running at the deadline is abandoned, its thread
// left to end on its own (it owns what it needs to do so).

#include "app/unique_function.h"

#include <chrono>
#include <cstddef>
#include <memory>

namespace quillor {

class TWorkerPool {
public:
    using TJob = TUniqueFunction<void()>;

    explicit TWorkerPool(
        std::size_t maxThreads, std::chrono::milliseconds idleEnd = std::chrono::seconds(10));
    ~TWorkerPool(); // Stop at once
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;

    // Queues the job (it must not throw; what it throws is dropped). False once stopping: the job
    // is then destroyed unrun.
    bool Post(TJob job);
    // Stops taking work, destroys queued jobs unrun, and waits until every thread has ended or the
    // deadline has passed. False when jobs were still running at the deadline (abandoned).
    bool Stop(std::chrono::steady_clock::time_point deadline);
    // Takes work again after Stop (a server started again).
    void Restart();

    struct TCounts {
        std::size_t Threads = 0; // started and not ended
        std::size_t Busy = 0; // of them, running a job
        std::size_t Queued = 0; // jobs waiting for a thread
    };
    TCounts Counts() const;

private:
    struct TState;
    std::shared_ptr<TState> m_state;
};

} // namespace quillor
