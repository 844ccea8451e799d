#include "app/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quillor {

struct TWorkerPool::TState {
    std::size_t MaxThreads;
    std::chrono::milliseconds IdleEnd;

    mutable std::mutex Mutex;
    std::condition_variable WorkArrived;
    std::condition_variable ThreadEnded;
    std::deque<TJob> Queue;
    std::size_t Threads = 0;
    std::size_t Idle = 0;
    bool Stopping = false;

    static void Run(const std::shared_ptr<TState>& state)
    {
        std::unique_lock lock(state->Mutex);
        for (;;) {
            ++state->Idle;
            const bool woken = state->WorkArrived.wait_for(
                lock, state->IdleEnd, [&] { return state->Stopping || !state->Queue.empty(); });
            --state->Idle;
            if (!woken || state->Stopping) {
                break;
            }
            TJob job = std::move(state->Queue.front());
            state->Queue.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // A job answers its own failures; nothing may end the thread (and the process).
            }
            job = TJob(); // what the job holds goes before the lock is taken again
            lock.lock();
        }
        --state->Threads;
        state->ThreadEnded.notify_all();
    }
};

TWorkerPool::TWorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleEnd)
    : m_state(std::make_shared<TState>())
{
    m_state->MaxThreads = maxThreads == 0 ? 1 : maxThreads;
    m_state->IdleEnd = idleEnd;
}

TWorkerPool::~TWorkerPool()
{
    Stop(std::chrono::steady_clock::now());
}

bool TWorkerPool::Post(TJob job)
{
    std::unique_lock lock(m_state->Mutex);
    if (m_state->Stopping) {
        lock.unlock();
        return false; // the job goes here, outside the lock
    }
    m_state->Queue.push_back(std::move(job));
    if (m_state->Idle >= m_state->Queue.size()) {
        lock.unlock();
        m_state->WorkArrived.notify_one();
        return true;
    }
    if (m_state->Threads < m_state->MaxThreads) {
        ++m_state->Threads;
        try {
            // Detached: a thread whose job outlives Stop ends on its own, holding the state.
            std::thread([state = m_state] { TState::Run(state); }).detach();
        } catch (const std::system_error&) {
            --m_state->Threads; // no thread to be had now: the job waits for a running one
            if (m_state->Threads == 0) {
                m_state->Queue.pop_back();
                return false;
            }
        }
    }
    return true;
}

bool TWorkerPool::Stop(std::chrono::steady_clock::time_point deadline)
{
    std::deque<TJob> unrun;
    std::unique_lock lock(m_state->Mutex);
    m_state->Stopping = true;
    unrun.swap(m_state->Queue);
    m_state->WorkArrived.notify_all();
    const bool ended
        = m_state->ThreadEnded.wait_until(lock, deadline, [&] { return m_state->Threads == 0; });
    lock.unlock();
    unrun.clear();
    return ended;
}

void TWorkerPool::Restart()
{
    std::lock_guard lock(m_state->Mutex);
    m_state->Stopping = false;
}

TWorkerPool::TCounts TWorkerPool::Counts() const
{
    std::lock_guard lock(m_state->Mutex);
    return {m_state->Threads, m_state->Threads - m_state->Idle, m_state->Queue.size()};
}

} // namespace quillor
