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
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::optional<R> result;
        std::exception_ptr failure;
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
            std::lock_guard lock(shared->mutex);
            shared->result = std::move(result);
            shared->failure = failure;
            shared->done = true;
        }
        shared->ended.notify_all();
        MainThread::post([] {}); // wakes the loop that waits for this
    }).detach();

    const TModalEnd end = MainThread::runUntil([&shared] {
        std::lock_guard lock(shared->mutex);
        return shared->done;
    });
    if (end == TModalEnd::meQuit) {
        return std::nullopt;
    }
    std::unique_lock lock(shared->mutex);
    shared->ended.wait(lock, [&shared] { return shared->done; });
    if (shared->failure) {
        std::rethrow_exception(shared->failure);
    }
    return std::move(shared->result);
}

} // namespace quillor
