#include "app/log.h"

#include "common/mainthread.h"

#include <atomic>
#include <iostream>
#include <mutex>

namespace quillor {

namespace {

std::atomic<ILogSink*> g_sink {nullptr};
std::atomic<bool> g_debugMode {false};

} // namespace

void SetLogSink(ILogSink* sink)
{
    g_sink.store(sink);
}

void WriteLog(unsigned kind, const std::string& message)
{
    MainThread::call([&] {
        if (ILogSink* sink = g_sink.load()) {
            sink->ProcessMessageWriteLog(kind, message);
        } else {
            std::cerr << message + "\n" << std::flush; // one write per line
        }
    });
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
