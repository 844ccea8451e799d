// The worker pool: its bound, the order of waiting work, failures kept inside, and stopping with a
// deadline.

#include "app/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

using namespace quillor;

namespace {

// Jobs that wait until released, counting how many wait at once.
struct TGate {
    std::mutex Mutex;
    std::condition_variable Changed;
    int Waiting = 0;
    int MostWaiting = 0;
    bool Open = false;
    std::vector<int> Started;
    std::size_t Done = 0;

    void Pass(int id)
    {
        std::unique_lock lock(Mutex);
        Started.push_back(id);
        MostWaiting = std::max(MostWaiting, ++Waiting);
        Changed.notify_all();
        Changed.wait(lock, [this] { return Open; });
        --Waiting;
        ++Done;
        Changed.notify_all();
    }
    bool WaitFor(int waiting)
    {
        std::unique_lock lock(Mutex);
        return Changed.wait_for(lock, std::chrono::seconds(30), [&] { return Waiting >= waiting; });
    }
    bool WaitDone(std::size_t count)
    {
        std::unique_lock lock(Mutex);
        return Changed.wait_for(lock, std::chrono::seconds(30), [&] { return Done >= count; });
    }
    void Release()
    {
        std::lock_guard lock(Mutex);
        Open = true;
        Changed.notify_all();
    }
};

} // namespace

TEST(WorkerPool, AtMostTheBoundRunsAtOnce)
{
    TGate gate;
    TWorkerPool pool(3);
    for (int id = 0; id < 10; ++id) {
        ASSERT_TRUE(pool.Post([&gate, id] { gate.Pass(id); }));
    }
    ASSERT_TRUE(gate.WaitFor(3));
    EXPECT_EQ(pool.Counts().Queued, 7u);
    gate.Release();
    ASSERT_TRUE(gate.WaitDone(10));
    EXPECT_EQ(gate.MostWaiting, 3);
    EXPECT_TRUE(pool.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

// With several threads free the queued jobs start together and may record their start in any
// order, so the order is seen through one thread.
TEST(WorkerPool, QueuedWorkStartsInArrivalOrder)
{
    TGate gate;
    TWorkerPool pool(1);
    for (int id = 0; id < 6; ++id) {
        ASSERT_TRUE(pool.Post([&gate, id] { gate.Pass(id); }));
    }
    ASSERT_TRUE(gate.WaitFor(1));
    gate.Release();
    ASSERT_TRUE(gate.WaitDone(6));
    EXPECT_EQ(gate.Started, (std::vector<int> {0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(pool.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

TEST(WorkerPool, AFailingJobDoesNotEndItsThread)
{
    TWorkerPool pool(1);
    std::promise<void> after;
    ASSERT_TRUE(pool.Post([] { throw std::runtime_error("failed"); }));
    ASSERT_TRUE(pool.Post([] { throw 42; }));
    ASSERT_TRUE(pool.Post([&after] { after.set_value(); }));
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(WorkerPool, StopDropsQueuedWorkAndAbandonsRunningWorkAtTheDeadline)
{
    auto gate = std::make_shared<TGate>();
    auto pool = std::make_unique<TWorkerPool>(1);
    std::atomic<bool> queuedRan {false};
    ASSERT_TRUE(pool->Post([gate] { gate->Pass(1); }));
    ASSERT_TRUE(pool->Post([&queuedRan] { queuedRan = true; }));
    ASSERT_TRUE(gate->WaitFor(1));
    EXPECT_FALSE(pool->Stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    EXPECT_FALSE(pool->Post([] {}));
    pool.reset(); // the abandoned thread holds what it needs
    gate->Release();
    ASSERT_TRUE(gate->WaitDone(1));
    EXPECT_FALSE(queuedRan);
}
