// Log lines from threads that must not wait: handed over in order with the waiting kind, and the
// answer held until they are written; after the main loop has ended no line reaches the window.

#include "app/log.h"
#include "common/mainthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace quillor;

namespace {

class TRecordingSink final : public ILogSink {
public:
    void ProcessMessageWriteLog(unsigned, const std::string& message) override
    {
        std::lock_guard lock(Mutex);
        Lines.push_back((TMainThread::IsMainThread() ? "main " : "other ") + message);
    }
    void WriteAfterLoop(unsigned, const std::string& message) override
    {
        std::lock_guard lock(Mutex);
        Lines.push_back("after " + message);
    }
    std::mutex Mutex;
    std::vector<std::string> Lines;
};

} // namespace

TEST(Log, LinesHandedOverWithoutWaitingKeepTheirOrderAndTheAnswerWaitsForThem)
{
    TQueueDispatcher dispatcher;
    TMainThread::Install(&dispatcher);
    TRecordingSink sink;
    SetLogSink(&sink);
    std::atomic<bool> answered {false};
    std::vector<std::string> seenAtAnswer;
    std::uint64_t line = 0;
    std::thread loop([&] {
        const TLogWithoutWaiting noWaiting;
        WriteLog(lkInfo, "1");
        WriteLog(lkInfo, "2");
        line = LastLineHandedHere();
    });
    loop.join(); // it did not wait for the main thread, which has not run its queue yet
    EXPECT_FALSE(LogWrittenUpTo(line));
    std::thread answer([&] {
        WhenLogWritten(line, [&] {
            std::lock_guard lock(sink.Mutex);
            seenAtAnswer = sink.Lines;
            answered = true;
        });
    });
    answer.join();
    EXPECT_FALSE(answered);
    dispatcher.ProcessPending();
    EXPECT_TRUE(answered);
    std::thread worker([&] {
        WriteLog(lkInfo, "3"); // a waiting line, after the others
        dispatcher.Quit();
    });
    dispatcher.Run();
    worker.join();
    SetLogSink(nullptr);
    TMainThread::reset();
    EXPECT_TRUE(answered);
    EXPECT_EQ(seenAtAnswer, (std::vector<std::string> {"main 1", "main 2"}));
    EXPECT_EQ(sink.Lines, (std::vector<std::string> {"main 1", "main 2", "main 3"}));
    EXPECT_TRUE(LogWrittenUpTo(line));
}

TEST(Log, AnAnswerWaitsForItsOwnLinesNotForThoseHandedOverLater)
{
    TQueueDispatcher dispatcher;
    TMainThread::Install(&dispatcher);
    TRecordingSink sink;
    SetLogSink(&sink);
    const auto handOver = [](const std::string& text) {
        std::uint64_t line = 0;
        std::thread worker([&] {
            const TLogWithoutWaiting noWaiting;
            WriteLog(lkInfo, text);
            line = LastLineHandedHere();
        });
        worker.join();
        return line;
    };
    const std::uint64_t first = handOver("first request");
    const std::uint64_t second = handOver("second request");
    EXPECT_LT(first, second);
    std::vector<std::string> seenAtFirst;
    bool secondAnswered = false;
    WhenLogWritten(first, [&] { seenAtFirst = sink.Lines; });
    WhenLogWritten(second, [&] { secondAnswered = true; });
    // The main thread writes the first line only: the first answer goes, the second still waits.
    dispatcher.RunUntil([&] { return !seenAtFirst.empty(); });
    EXPECT_EQ(seenAtFirst, (std::vector<std::string> {"main first request"}));
    EXPECT_FALSE(secondAnswered);
    dispatcher.ProcessPending();
    SetLogSink(nullptr);
    TMainThread::reset();
    EXPECT_TRUE(secondAnswered);
}

TEST(Log, AfterTheLoopHasEndedLinesAreWrittenWithoutTheWindow)
{
    TQueueDispatcher dispatcher;
    TMainThread::Install(&dispatcher);
    TRecordingSink sink;
    SetLogSink(&sink);
    std::thread quitter([&] { dispatcher.Quit(); });
    dispatcher.Run();
    quitter.join();
    TMainThread::end();
    std::thread late([] {
        WriteLog(lkError, "waiting kind");
        const TLogWithoutWaiting noWaiting;
        WriteLog(lkInfo, "loop kind");
    });
    late.join();
    WriteLog(lkInfo, "main thread");
    SetLogSink(nullptr);
    TMainThread::reset();
    EXPECT_EQ(sink.Lines,
        (std::vector<std::string> {"after waiting kind", "after loop kind", "main main thread"}));
}
