#include "app/stop_requests.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <windows.h>

namespace quillor {

namespace {

// The console's handler is one for the process: the watcher that lives, and whether it has gone.
std::mutex g_mutex;
std::condition_variable g_gone;
std::function<void()>* g_onStop = nullptr;

// How long a closing console or a shut-down waits for the agent to finish: the system ends the
// process when the handler returns, and by force a few seconds later anyway.
constexpr std::chrono::seconds kCloseWait {4};

// Runs on a thread the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    std::unique_lock lock(g_mutex);
    if (g_onStop == nullptr) {
        return FALSE; // not watched (yet or any more): the system's default, the process ends
    }
    (*g_onStop)();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The process ends once this returns: give the main thread the time to close first.
        g_gone.wait_for(lock, kCloseWait, [] { return g_onStop == nullptr; });
    }
    return TRUE;
}

} // namespace

void PrepareProcess() { }

class TStopRequestWatcher::TImpl {
public:
    explicit TImpl(std::function<void()> onStop)
        : m_onStop(std::move(onStop))
    {
        {
            std::lock_guard lock(g_mutex);
            g_onStop = &m_onStop;
        }
        SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    }
    ~TImpl()
    {
        SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
        {
            std::lock_guard lock(g_mutex);
            g_onStop = nullptr;
        }
        g_gone.notify_all();
    }
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

private:
    std::function<void()> m_onStop;
};

TStopRequestWatcher::TStopRequestWatcher(std::function<void()> onStop)
    : m_impl(std::make_unique<TImpl>(std::move(onStop)))
{
}

TStopRequestWatcher::~TStopRequestWatcher() = default;

} // namespace quillor
