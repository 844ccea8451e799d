#include "common/modal.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>

namespace quillor {
namespace {

using namespace std::chrono_literals;

// Work waiting (at most a while) for something only other work on the main thread can give it.
bool WaitFor(const std::atomic<bool>& flag)
{
    for (int i = 0; i < 1000 && !flag; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return flag;
}

TEST(RunBesideMainLoop, WithoutALoopTheCallerWaitsForTheResult)
{
    EXPECT_EQ(RunBesideMainLoop<int>([] { return 42; }), 42);
    EXPECT_THROW(RunBesideMainLoop<int>([]() -> int { throw std::runtime_error("failed"); }),
        std::runtime_error);
}

// While the work runs, the main thread keeps serving: what other threads hand it (log lines,
// the stop command) does not wait behind the work.
TEST(RunBesideMainLoop, TheMainLoopServesWhileTheWorkRuns)
{
    TQueueDispatcher dispatcher;
    TMainThread::Install(&dispatcher);
    std::atomic<bool> served {false};
    std::optional<bool> result;
    dispatcher.Post([&] {
        result = RunBesideMainLoop<bool>([&served] { return WaitFor(served); });
        dispatcher.Quit();
    });
    std::thread other([&] { TMainThread::Call([&] { served = true; }); });
    dispatcher.Run();
    other.join();
    TMainThread::reset();
    EXPECT_EQ(result, true);
}

// A stop asked for meanwhile ends the wait at once; the work ends on its own later, and the loop
// that ran the wait ends too.
TEST(RunBesideMainLoop, TheStopEndsTheWaitAndTheLoop)
{
    TQueueDispatcher dispatcher;
    TMainThread::Install(&dispatcher);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::promise<void>>();
    std::optional<std::optional<int>> result;
    dispatcher.Post([&] {
        result = RunBesideMainLoop<int>([release, finished] {
            WaitFor(*release);
            finished->set_value();
            return 1;
        });
    });
    std::thread stopper([&] { TMainThread::Post([&] { dispatcher.Quit(3); }); });
    EXPECT_EQ(dispatcher.Run(), 3);
    stopper.join();
    TMainThread::reset();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    *release = true;
    finished->get_future().wait();
}

} // namespace
} // namespace quillor
