#pragma once
// The main thread's dispatcher on Windows: a real window message loop. A message-only window
// receives the work other threads hand over (TMainThread::Call / Post) and the window messages the
// main window answers, sent synchronously from request threads as SendMessage does it.

#include "common/mainthread.h"

#include <functional>
#include <memory>
#include <windows.h>

namespace quillor {

// The main window's messages (WM_APP + 5000 ...).
inline constexpr UINT WM_WRITE_LOG = WM_APP + 5000; // 37768: wParam the kind, lParam UTF-16 text
inline constexpr UINT WM_CHECK_UPDATE_APP = WM_APP + 5001; // 37769: lParam the request tag
inline constexpr UINT WM_CHECK_UPDATE_SSL = WM_APP + 5002; // 37770: lParam the request tag
// Our own: queued work is waiting, and a quit asked for from another thread.
inline constexpr UINT kWmRunQueued = WM_APP + 5003;
inline constexpr UINT kWmQuitLoop = WM_APP + 5004;

class TMessageLoopDispatcher final : public IMainThreadDispatcher {
public:
    using THandler = std::function<LRESULT(WPARAM, LPARAM)>;

    // Made on the thread that will run the loop: the window belongs to it.
    TMessageLoopDispatcher();
    ~TMessageLoopDispatcher() override;
    TMessageLoopDispatcher(const TMessageLoopDispatcher&) = delete;
    TMessageLoopDispatcher& operator=(const TMessageLoopDispatcher&) = delete;

    HWND Window() const;
    // Answers `message` on the main thread (set before the loop runs).
    void SetHandler(UINT message, THandler handler);

    bool Post(std::function<void()> fn) override;
    // Runs the message loop until Quit(); returns the code passed to Quit().
    int Run();
    // Ends the loop; from any thread.
    void Quit(int code = 0);
    TModalEnd RunUntil(const std::function<bool()>& done) override;

    struct State; // what the window procedure reaches through the window

private:
    std::unique_ptr<State> m_state;
};

} // namespace quillor
