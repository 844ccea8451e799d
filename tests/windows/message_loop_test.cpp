// The main thread's window message loop: work from other threads runs on the loop's thread, the
// main window's messages are answered synchronously, and a quit from anywhere ends the loop.

#include "common/mainthread.h"
#include "common/message_loop_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace quillor;

TEST(MessageLoop, TheMainWindowMessagesKeepTheirNumbers)
{
    EXPECT_EQ(WM_WRITE_LOG, 37768u);
    EXPECT_EQ(WM_CHECK_UPDATE_APP, 37769u);
    EXPECT_EQ(WM_CHECK_UPDATE_SSL, 37770u);
}

TEST(MessageLoop, CallsFromOtherThreadsRunOnTheLoopAndWait)
{
    TMessageLoopDispatcher loop;
    TMainThread::Install(&loop);
    const auto mainId = std::this_thread::get_id();
    std::wstring logged;
    WPARAM loggedKind = 0;
    loop.SetHandler(WM_WRITE_LOG, [&](WPARAM kind, LPARAM text) -> LRESULT {
        EXPECT_EQ(std::this_thread::get_id(), mainId);
        loggedKind = kind;
        logged = reinterpret_cast<const wchar_t*>(text);
        return 1;
    });
    std::thread::id ranOn;
    int result = 0;
    LRESULT sent = 0;
    std::thread worker([&] {
        // TMainThread::Call waits for the work; SendMessageW for the handler, as the main
        // window's senders do, with a text that lives only until the send returns.
        result = TMainThread::CallFor<int>([&] {
            ranOn = std::this_thread::get_id();
            return 42;
        });
        std::wstring line = L"RequestId: строка журнала";
        sent = SendMessageW(loop.Window(), WM_WRITE_LOG, 3, reinterpret_cast<LPARAM>(line.c_str()));
        line.assign(line.size(), L'x');
        loop.Quit(5);
    });
    EXPECT_EQ(loop.Run(), 5);
    worker.join();
    EXPECT_EQ(result, 42);
    EXPECT_EQ(ranOn, mainId);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(loggedKind, 3u);
    EXPECT_EQ(logged, L"RequestId: строка журнала");
    EXPECT_FALSE(loop.Post([] {})); // the loop has ended: work is refused, not run elsewhere
    TMainThread::reset();
}

TEST(MessageLoop, ExceptionsReachTheCallerAndAQuitEndsANestedWait)
{
    TMessageLoopDispatcher loop;
    TMainThread::Install(&loop);
    bool threw = false;
    TModalEnd nested = TModalEnd::meDone;
    std::thread worker([&] {
        try {
            TMainThread::Call([] { throw std::runtime_error("в главном потоке"); });
        } catch (const std::runtime_error& e) {
            threw = std::string(e.what()) == "в главном потоке";
        }
        // A modal wait on the main thread; the quit must end it and then the outer loop too.
        TMainThread::Post([&] { nested = TMainThread::RunUntil([] { return false; }); });
        loop.Quit(0);
    });
    EXPECT_EQ(loop.Run(), 0);
    worker.join();
    EXPECT_TRUE(threw);
    EXPECT_EQ(nested, TModalEnd::meQuit);
    TMainThread::reset();
}

TEST(MessageLoop, ANestedWaitRunsWorkQueuedBehindIt)
{
    // Two pieces queued with one wake-up: the first waits (a modal wait) for what the second
    // does. The nested loop must run the second, or the first would wait for ever.
    TMessageLoopDispatcher loop;
    TMainThread::Install(&loop);
    bool secondRan = false;
    TModalEnd nested = TModalEnd::meNoLoop;
    ASSERT_TRUE(loop.Post([&] {
        nested = TMainThread::RunUntil([&] { return secondRan; });
        loop.Quit(0);
    }));
    ASSERT_TRUE(loop.Post([&] { secondRan = true; }));
    EXPECT_EQ(loop.Run(), 0);
    EXPECT_EQ(nested, TModalEnd::meDone);
    TMainThread::reset();
}
