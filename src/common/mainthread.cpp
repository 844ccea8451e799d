#include "common/mainthread.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

namespace quillor {

namespace {

std::mutex g_installMutex;
IMainThreadDispatcher* g_dispatcher = nullptr;
std::thread::id g_mainThread;
bool g_ended = false; // under g_installMutex
// Serialises direct calls made while no loop runs, so main-thread work never runs concurrently.
std::recursive_mutex g_directMutex;

IMainThreadDispatcher* Dispatcher()
{
    std::lock_guard lock(g_installMutex);
    return g_dispatcher;
}

// Where work for the main thread goes from the calling thread.
enum TRoute { roDirect, roQueue, roRefuse };

TRoute Route(IMainThreadDispatcher*& d)
{
    std::lock_guard lock(g_installMutex);
    d = g_dispatcher;
    if (g_mainThread == std::this_thread::get_id()) {
        return roDirect;
    }
    if (g_ended) {
        return roRefuse;
    }
    return d == nullptr ? roDirect : roQueue;
}

void MarkEnded()
{
    std::lock_guard lock(g_installMutex);
    g_ended = true;
}

} // namespace

void TMainThread::Install(IMainThreadDispatcher* d)
{
    std::lock_guard lock(g_installMutex);
    g_dispatcher = d;
    g_mainThread = std::this_thread::get_id();
    g_ended = false;
}

void TMainThread::reset()
{
    std::lock_guard lock(g_installMutex);
    g_dispatcher = nullptr;
    g_ended = false;
}

void TMainThread::end()
{
    MarkEnded();
}

bool TMainThread::Ended()
{
    std::lock_guard lock(g_installMutex);
    return g_ended;
}

bool TMainThread::IsMainThread()
{
    std::lock_guard lock(g_installMutex);
    return g_mainThread == std::this_thread::get_id();
}

void TMainThread::Call(const std::function<void()>& fn)
{
    IMainThreadDispatcher* d = nullptr;
    const TRoute how = Route(d);
    if (how == roDirect) {
        std::lock_guard lock(g_directMutex);
        fn();
        return;
    }
    if (how == roRefuse) {
        throw EMainThreadEnded();
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    const bool queued = d->Post([&fn, done] {
        try {
            fn();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (!queued) {
        // The loop has ended: the work is not done on this thread instead.
        MarkEnded();
        throw EMainThreadEnded();
    }
    future.get();
}

void TMainThread::Post(std::function<void()> fn)
{
    IMainThreadDispatcher* d = nullptr;
    const TRoute how = Route(d);
    if (how == roDirect) {
        if (d == nullptr || !d->Post(fn)) {
            std::lock_guard lock(g_directMutex);
            fn();
        }
        return;
    }
    if (how == roQueue && !d->Post(std::move(fn))) {
        MarkEnded();
    }
}

bool TMainThread::TryPost(std::function<void()> fn)
{
    IMainThreadDispatcher* d = Dispatcher();
    if (d == nullptr || Ended()) {
        return false;
    }
    if (!d->Post(std::move(fn))) {
        MarkEnded();
        return false;
    }
    return true;
}

TModalEnd TMainThread::RunUntil(const std::function<bool()>& done)
{
    IMainThreadDispatcher* d = Dispatcher();
    if (d == nullptr || !IsMainThread()) {
        return TModalEnd::meNoLoop;
    }
    return d->RunUntil(done);
}

struct TQueueDispatcher::State {
    std::mutex Mutex;
    std::condition_variable Wake;
    std::deque<std::function<void()>> Queue;
    bool Quitting = false;
    bool Stopped = false;
    int ExitCode = 0;
};

TQueueDispatcher::TQueueDispatcher()
    : m_state(std::make_unique<State>())
{
}

TQueueDispatcher::~TQueueDispatcher()
{
    // Work still queued runs here so that no waiting sender is left hanging.
    ProcessPending();
}

bool TQueueDispatcher::Post(std::function<void()> fn)
{
    {
        std::lock_guard lock(m_state->Mutex);
        if (m_state->Stopped) {
            return false;
        }
        m_state->Queue.push_back(std::move(fn));
    }
    // Woken after the lock is released: woken under it, the loop would at once block on the
    // mutex this thread still holds (two more system calls per log line).
    m_state->Wake.notify_one();
    return true;
}

int TQueueDispatcher::Run()
{
    std::unique_lock lock(m_state->Mutex);
    m_state->Stopped = false;
    for (;;) {
        m_state->Wake.wait(lock, [this] { return m_state->Quitting || !m_state->Queue.empty(); });
        if (m_state->Queue.empty()) {
            break;
        }
        auto fn = std::move(m_state->Queue.front());
        m_state->Queue.pop_front();
        lock.unlock();
        fn();
        lock.lock();
    }
    m_state->Quitting = false;
    m_state->Stopped = true;
    return m_state->ExitCode;
}

TModalEnd TQueueDispatcher::RunUntil(const std::function<bool()>& done)
{
    std::unique_lock lock(m_state->Mutex);
    if (m_state->Stopped) {
        return TModalEnd::meNoLoop;
    }
    for (;;) {
        if (m_state->Quitting) {
            return TModalEnd::meQuit;
        }
        lock.unlock();
        const bool finished = done();
        lock.lock();
        if (finished) {
            return TModalEnd::meDone;
        }
        m_state->Wake.wait(lock, [this] { return m_state->Quitting || !m_state->Queue.empty(); });
        if (m_state->Queue.empty()) {
            continue; // quitting
        }
        auto fn = std::move(m_state->Queue.front());
        m_state->Queue.pop_front();
        lock.unlock();
        fn();
        lock.lock();
    }
}

void TQueueDispatcher::Quit(int code)
{
    std::lock_guard lock(m_state->Mutex);
    m_state->ExitCode = code;
    m_state->Quitting = true;
    m_state->Wake.notify_one();
}

void TQueueDispatcher::ProcessPending()
{
    std::deque<std::function<void()>> pending;
    {
        std::lock_guard lock(m_state->Mutex);
        pending.swap(m_state->Queue);
    }
    for (auto& fn : pending) {
        fn();
    }
}

} // namespace quillor
