#pragma once
// Work that must not hold the main thread, run the way a modal window runs it: on a thread of its
// own, while the main thread's loop keeps serving (log lines, the stop command) until it ends.

#include "common/mainthread.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quillor {

// Runs work on a thread of its own and returns its result (its exception is rethrown here). On the
// main thread the loop serves meanwhile; nullopt when the program is stopping before the work has
// ended: the work then ends on its own and its result is dropped, so it must own everything it
// uses. Elsewhere, or when the loop cannot run nested, the calling thread just waits.
template <typename R> std::optional<R> RunBesideMainLoop(std::function<R()> work)
{
    struct TShared {
        std::mutex Mutex;
        std::condition_variable Ended;
        bool Done = false;
        std::optional<R> Result;
        std::exception_ptr Failure;
    };
    const auto shared = std::make_shared<TShared>();
    std::thread([shared, work = std::move(work)] {
        std::optional<R> result;
        std::exception_ptr failure;
        try {
            result.emplace(work());
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(shared->Mutex);
            shared->Result = std::move(result);
            shared->Failure = failure;
            shared->Done = true;
        }
        shared->Ended.notify_all();
        TMainThread::Post([] {}); // wakes the loop that waits for this
    }).detach();

    const TModalEnd end = TMainThread::RunUntil([&shared] {
        std::lock_guard lock(shared->Mutex);
        return shared->Done;
    });
    if (end == TModalEnd::meQuit) {
        return std::nullopt;
    }
    std::unique_lock lock(shared->Mutex);
    shared->Ended.wait(lock, [&shared] { return shared->Done; });
    if (shared->Failure) {
        std::rethrow_exception(shared->Failure);
    }
    return std::move(shared->Result);
}

} // namespace quillor
