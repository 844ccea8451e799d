#include "common/mainthread.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace quillor {
namespace {

TEST(MainThread, WorkerCallsRunOnTheMainThreadAndWait)
{
    QueueDispatcher dispatcher;
    MainThread::install(&dispatcher);
    const auto mainId = std::this_thread::get_id();
    std::vector<int> order;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            MainThread::call([&] {
                EXPECT_EQ(std::this_thread::get_id(), mainId);
                order.push_back(i);
            });
        }
        EXPECT_THROW(MainThread::call([] { throw std::runtime_error("x"); }), std::runtime_error);
        dispatcher.quit(5);
    });
    EXPECT_EQ(dispatcher.run(), 5);
    worker.join();
    MainThread::reset();
    EXPECT_EQ(order, (std::vector<int> {0, 1, 2}));
}

// After the loop has ended, work for the main thread (a window, a dialog) used to run on the
// asking thread instead. It is refused now; the main thread itself still calls directly.
TEST(MainThread, AfterTheLoopHasEndedOtherThreadsAreRefused)
{
    QueueDispatcher dispatcher;
    MainThread::install(&dispatcher);
    std::thread worker([&] { dispatcher.quit(); });
    dispatcher.run(); // loop ends: later calls must neither hang nor run elsewhere
    worker.join();
    int ran = 0;
    std::thread late([&] {
        EXPECT_THROW(MainThread::call([&] { ++ran; }), EMainThreadEnded);
        MainThread::post([&] { ++ran; });
        EXPECT_FALSE(MainThread::tryPost([&] { ++ran; }));
    });
    late.join();
    EXPECT_EQ(ran, 0);
    MainThread::call([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    MainThread::reset();
}

TEST(MainThread, DirectCallsBeforeAnyLoopIsInstalled)
{
    MainThread::reset();
    int ran = 0;
    std::thread early([&] { MainThread::call([&] { ++ran; }); });
    early.join();
    EXPECT_EQ(ran, 1);
}

} // namespace
} // namespace quillor
