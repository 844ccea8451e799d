#include "app/log.h"

#include "common/mainthread.h"

#include <atomic>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

namespace quillor {

namespace {

std::atomic<ILogSink*> g_sink {nullptr};
std::atomic<bool> g_debugMode {false};

thread_local bool t_withoutWaiting = false;
thread_local std::uint64_t t_lastHanded = 0;
// Lines handed over without waiting are numbered as they enter the main thread's queue (under
// g_handMutex, so numbers follow the queue); the main thread counts them out in the same order.
std::mutex g_handMutex;
std::atomic<std::uint64_t> g_handed {0};
std::atomic<std::uint64_t> g_written {0};
std::mutex g_waitersMutex;
std::vector<std::pair<std::uint64_t, TUniqueFunction<void()>>> g_waiters;

void WriteToSink(unsigned kind, const std::string& message)
{
    if (ILogSink* sink = g_sink.load()) {
        sink->ProcessMessageWriteLog(kind, message);
    } else {
        std::cerr << message + "\n" << std::flush; // one write per line
    }
}

void WriteAfterLoop(unsigned kind, const std::string& message)
{
    if (ILogSink* sink = g_sink.load()) {
        sink->WriteAfterLoop(kind, message);
    } else {
        std::cerr << message + "\n" << std::flush;
    }
}

void MarkWritten(std::uint64_t number)
{
    g_written.store(number);
    std::vector<TUniqueFunction<void()>> due;
    {
        std::lock_guard lock(g_waitersMutex);
        for (auto it = g_waiters.begin(); it != g_waiters.end();) {
            if (it->first <= number) {
                due.push_back(std::move(it->second));
                it = g_waiters.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& done : due) {
        done();
    }
}

void HandOver(unsigned kind, const std::string& message)
{
    std::unique_lock lock(g_handMutex);
    const std::uint64_t number = g_handed.load() + 1;
    const bool queued = TMainThread::TryPost([kind, message, number] {
        WriteToSink(kind, message);
        MarkWritten(number);
    });
    if (queued) {
        g_handed.store(number);
        t_lastHanded = number;
        return;
    }
    lock.unlock();
    if (TMainThread::Ended()) {
        WriteAfterLoop(kind, message);
    } else {
        TMainThread::Call([&] { WriteToSink(kind, message); }); // no loop yet: a direct call
    }
}

} // namespace

TLogWithoutWaiting::TLogWithoutWaiting()
    : m_outer(!t_withoutWaiting)
{
    t_withoutWaiting = true;
}

TLogWithoutWaiting::~TLogWithoutWaiting()
{
    if (m_outer) {
        t_withoutWaiting = false;
    }
}

std::uint64_t LastLineHandedHere()
{
    return t_lastHanded;
}

bool LogWrittenUpTo(std::uint64_t line)
{
    return g_written.load() >= line;
}

void WhenLogWritten(std::uint64_t line, TUniqueFunction<void()> done)
{
    if (g_written.load() >= line) {
        done();
        return;
    }
    {
        std::lock_guard lock(g_waitersMutex);
        if (g_written.load() < line) {
            g_waiters.emplace_back(line, std::move(done));
            return;
        }
    }
    done();
}

void SetLogSink(ILogSink* sink)
{
    g_sink.store(sink);
}

void ILogSink::WriteAfterLoop(unsigned, const std::string& message)
{
    std::cerr << message + "\n" << std::flush;
}

void WriteLog(unsigned kind, const std::string& message)
{
    if (t_withoutWaiting && !TMainThread::IsMainThread()) {
        HandOver(kind, message);
        return;
    }
    try {
        TMainThread::Call([&] { WriteToSink(kind, message); });
    } catch (const EMainThreadEnded&) {
        WriteAfterLoop(kind, message);
    }
}

void WriteDebugLog(unsigned kind, const std::string& message)
{
    if (g_debugMode.load()) {
        WriteLog(kind, message);
    }
}

void SetDebugMode(bool on)
{
    g_debugMode.store(on);
}

bool DebugMode()
{
    return g_debugMode.load();
}

} // namespace quillor
