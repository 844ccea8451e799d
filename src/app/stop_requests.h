#pragma once
// The system's requests that the agent stop, turned into the tray's "Закрыть": SIGTERM, SIGINT and
// SIGHUP on Linux; Ctrl+C, Ctrl+Break, the console's closing and the system's shut-down on
// Windows.

#include <functional>
#include <memory>

namespace quillor {

// Before any thread starts: the process-wide settings the watcher and the listener count on (on
// Linux the stop signals blocked, so that every later thread inherits the mask and only the
// watcher takes them, SIGPIPE ignored, and glibc's allocator arenas limited).
void PrepareProcess();

// Calls onStop on a thread of its own for each request to stop, while it lives.
class TStopRequestWatcher {
public:
    explicit TStopRequestWatcher(std::function<void()> onStop);
    ~TStopRequestWatcher();
    TStopRequestWatcher(const TStopRequestWatcher&) = delete;
    TStopRequestWatcher& operator=(const TStopRequestWatcher&) = delete;

private:
    class TImpl;
    std::unique_ptr<TImpl> m_impl;
};

} // namespace quillor
