#include "common/mainthread.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace quillor {
namespace {

TEST(MainThread, WorkerCallsRunOnTheMainThreadAndWait)
{
    TQueueDispatcher dispatcher;
    TMainThread::Install(&dispatcher);
    const auto mainId = std::this_thread::get_id();
    std::vector<int> order;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            TMainThread::Call([&] {
                EXPECT_EQ(std::this_thread::get_id(), mainId);
                order.push_back(i);
            });
        }
        EXPECT_THROW(TMainThread::Call([] { throw std::runtime_error("x"); }), std::runtime_error);
        dispatcher.Quit(5);
    });
    EXPECT_EQ(dispatcher.Run(), 5);
    worker.join();
    TMainThread::reset();
    EXPECT_EQ(order, (std::vector<int> {0, 1, 2}));
}

// After the loop has ended, work for the main thread (a window, a dialog) used to run on the
// asking thread instead. It is refused now; the main thread itself still calls directly.
TEST(MainThread, AfterTheLoopHasEndedOtherThreadsAreRefused)
{
    TQueueDispatcher dispatcher;
    TMainThread::Install(&dispatcher);
    std::thread worker([&] { dispatcher.Quit(); });
    dispatcher.Run(); // loop ends: later calls must neither hang nor run elsewhere
    worker.join();
    int ran = 0;
    std::thread late([&] {
        EXPECT_THROW(TMainThread::Call([&] { ++ran; }), EMainThreadEnded);
        TMainThread::Post([&] { ++ran; });
        EXPECT_FALSE(TMainThread::TryPost([&] { ++ran; }));
    });
    late.join();
    EXPECT_EQ(ran, 0);
    TMainThread::Call([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    TMainThread::reset();
}

TEST(MainThread, DirectCallsBeforeAnyLoopIsInstalled)
{
    TMainThread::reset();
    int ran = 0;
    std::thread early([&] { TMainThread::Call([&] { ++ran; }); });
    early.join();
    EXPECT_EQ(ran, 1);
}

} // namespace
} // namespace quillor
