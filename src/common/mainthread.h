#pragma once
// The "synchronous window message" seam: work that must run on the main thread (the log view and
// file, the update checks, dialogs) is handed to it, and the sending thread waits for the result.

#include <functional>
#include <memory>
#include <stdexcept>

namespace quillor {

// How a modal wait on the main thread ended (TMainThread::RunUntil).
enum class TModalEnd {
    meDone, // the awaited condition holds
    meQuit, // the loop was told to quit first: the program is stopping
    meNoLoop // no loop can run here (not the main thread, or a loop without nested runs)
};

// What runs the main thread's queue: the Qt event loop, or a plain loop in headless mode.
class IMainThreadDispatcher {
public:
    virtual ~IMainThreadDispatcher() = default;
    // Queues fn to run on the main thread; false when the loop no longer runs.
    virtual bool Post(std::function<void()> fn) = 0;
    // Runs queued work on the main thread until done() holds (looked at before waiting and after
    // each piece of work: whoever makes it hold posts a piece of work to wake the loop) or the
    // loop is told to quit. Dispatchers whose windows run their own modal loops need not.
    virtual TModalEnd RunUntil(const std::function<bool()>& /*done*/)
    {
        return TModalEnd::meNoLoop;
    }
};

// Thrown to a thread that asks the main thread for work after its loop has ended: that work (a
// window, a dialog, the update checks) must not run on the asking thread instead.
class EMainThreadEnded : public std::runtime_error {
public:
    EMainThreadEnded()
        : std::runtime_error("программа завершает работу")
    {
    }
};

class TMainThread {
public:
    // Marks the calling thread as the main thread and installs its dispatcher (not owned; it must
    // outlive every call, or be removed with reset()).
    static void Install(IMainThreadDispatcher* dispatcher);
    // Forgets the dispatcher (and the end mark): calls run directly again (tests, a new start).
    static void reset();
    // The main loop has ended for good: from now on calls from other threads throw
    // EMainThreadEnded and posts from them are dropped. Also in force once the dispatcher refuses
    // work.
    static void end();
    static bool Ended();
    static bool IsMainThread();

    // Runs fn on the main thread and waits until it has run. A direct call on the main thread, or
    // before any dispatcher is installed (start-up, tests), serialised with other such calls.
    // After the main loop has ended another thread gets EMainThreadEnded and fn does not run.
    // Exceptions from fn reach the caller.
    static void Call(const std::function<void()>& fn);

    template <typename R> static R CallFor(const std::function<R()>& fn)
    {
        R result {};
        Call([&] { result = fn(); });
        return result;
    }

    // Queues fn without waiting; runs it directly before any dispatcher is installed; drops it
    // when sent from another thread after the main loop has ended.
    static void Post(std::function<void()> fn);
    // Queues fn without waiting; false (fn not run) when no main loop takes it.
    static bool TryPost(std::function<void()> fn);

    // A modal wait without a window: on the main thread its loop keeps serving meanwhile (log
    // lines, the stop command) until done() holds; see IMainThreadDispatcher::RunUntil.
    static TModalEnd RunUntil(const std::function<bool()>& done);
};

// A plain queue run by the main thread in headless mode and in tests.
class TQueueDispatcher final : public IMainThreadDispatcher {
public:
    TQueueDispatcher();
    ~TQueueDispatcher() override;
    bool Post(std::function<void()> fn) override;
    // Runs queued work until Quit(); returns the code passed to Quit().
    int Run();
    void Quit(int code = 0);
    // Runs what is queued now without blocking (for tests driving the loop by hand).
    void ProcessPending();
    // A nested run of the loop (see IMainThreadDispatcher); a quit asked for meanwhile stays asked
    // for, so that the outer Run() ends too.
    TModalEnd RunUntil(const std::function<bool()>& done) override;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace quillor
