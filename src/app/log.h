#pragma once
// The activity log API. Any thread may log: the line is handed to the main thread (the
// "WM_WRITE_LOG" message) and the caller waits until it has been shown and, for errors, written
// to the daily file. The listener's threads do not wait: there lines are handed over without
// waiting, in the same queue (so in order), and the request's answer waits for them instead
// (WhenLogWritten). A loop thread must never wait; a worker need not (each wait for the main
// thread costs the request two thread switches, which on a busy machine each give the core away).

#include "app/unique_function.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillor {

enum TLogKind : unsigned { lkInfo = 0, lkSuccess = 1, lkError = 2, lkWarning = 3 };

// The message numbers of the main window (WM_APP + 5000 ...), kept as names for the synchronous
// main-thread calls. WM_APP itself is not named here: windows.h makes it a macro.
constexpr unsigned WM_WRITE_LOG = 0x8000 + 5000; // 37768
constexpr unsigned WM_CHECK_UPDATE_APP = 0x8000 + 5001; // 37769
constexpr unsigned WM_CHECK_UPDATE_SSL = 0x8000 + 5002; // 37770

// What handles WM_WRITE_LOG on the main thread (the main window's activity log).
class ILogSink {
public:
    virtual ~ILogSink() = default;
    virtual void ProcessMessageWriteLog(unsigned kind, const std::string& message) = 0;
    // A line from another thread after the main loop has ended: written without any window, on
    // the calling thread (here: to standard error).
    virtual void WriteAfterLoop(unsigned kind, const std::string& message);
};

// Installs the sink (not owned; nullptr removes it). Without a sink lines go to standard error.
void SetLogSink(ILogSink* sink);

// Sends one line to the main thread and waits until it has been handled.
void WriteLog(unsigned kind, const std::string& message);
// Same, only when debug mode (LOGS/debugmode) is on.
void WriteDebugLog(unsigned kind, const std::string& message);

// While one lives on a thread, WriteLog there hands lines to the main thread without waiting.
class TLogWithoutWaiting {
public:
    TLogWithoutWaiting();
    ~TLogWithoutWaiting();
    TLogWithoutWaiting(const TLogWithoutWaiting&) = delete;
    TLogWithoutWaiting& operator=(const TLogWithoutWaiting&) = delete;

private:
    bool m_outer;
};

// Lines handed over without waiting are numbered in the order they enter the main thread's queue.
// The number of the last one this thread has handed over (0: none): what an answer made here
// waits for. Only its own lines hold an answer, not those other requests handed over since.
std::uint64_t LastLineHandedHere();
// True once every line up to that number has been written.
bool LogWrittenUpTo(std::uint64_t line);
// Calls done once every line up to that number has been written: at once on this thread when they
// are, else on the main thread right after the last of them (done must not wait there).
void WhenLogWritten(std::uint64_t line, TUniqueFunction<void()> done);

// The LOGS/debugmode setting, set once at start-up.
void SetDebugMode(bool on);
bool DebugMode();

// A request's debug line, "<request id> <parts>", put together only when debug mode is on: most
// requests run without it, and they should not pay for lines nobody sees.
template <typename... Parts>
void WriteRequestDebugLog(unsigned kind, std::string_view requestId, const Parts&... parts)
{
    if (!DebugMode()) {
        return;
    }
    std::string line(requestId);
    line += ' ';
    (line.append(std::string_view(parts)), ...);
    WriteLog(kind, line);
}

} // namespace quillor
