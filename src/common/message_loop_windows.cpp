#include "common/message_loop_windows.h"

#include <deque>
#include <map>
#include <mutex>

namespace quillor {

namespace {

constexpr const wchar_t* kClassName = L"QuillorMainThread";

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

void RegisterClassOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSEXW windowClass {};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = WindowProcedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kClassName;
        RegisterClassExW(&windowClass);
    });
}

} // namespace

struct TMessageLoopDispatcher::State {
    HWND Window = nullptr;
    std::mutex Mutex;
    std::deque<std::function<void()>> Queue;
    bool Stopped = false; // the loop has ended: posts are refused
    bool Quitting = false; // a quit is asked for and not yet seen by Run()
    bool WakePending = false; // a kWmRunQueued message is on its way
    int ExitCode = 0;
    std::map<UINT, THandler> Handlers;

    // Runs what is queued, also what is queued meanwhile. A nested loop (RunUntil) inside a piece
    // of work calls it too, so that work queued behind that piece is not left waiting for it.
    void RunQueued()
    {
        {
            std::lock_guard lock(Mutex);
            WakePending = false;
        }
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(Mutex);
                if (Queue.empty()) {
                    return;
                }
                fn = std::move(Queue.front());
                Queue.pop_front();
            }
            fn();
        }
    }
};

namespace {

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* state = reinterpret_cast<TMessageLoopDispatcher::State*>(
        GetWindowLongPtrW(window, GWLP_USERDATA));
    if (state == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    if (message == kWmRunQueued) {
        state->RunQueued();
        return 0;
    }
    if (message == kWmQuitLoop) {
        PostQuitMessage(static_cast<int>(wParam));
        return 0;
    }
    if (const auto it = state->Handlers.find(message); it != state->Handlers.end()) {
        return it->second(wParam, lParam);
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace

TMessageLoopDispatcher::TMessageLoopDispatcher()
    : m_state(std::make_unique<State>())
{
    RegisterClassOnce();
    m_state->Window = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
        GetModuleHandleW(nullptr), nullptr);
    if (m_state->Window != nullptr) {
        SetWindowLongPtrW(
            m_state->Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(m_state.get()));
    } else {
        m_state->Stopped = true; // no window, no loop: callers are told at once
    }
}

TMessageLoopDispatcher::~TMessageLoopDispatcher()
{
    {
        std::lock_guard lock(m_state->Mutex);
        m_state->Stopped = true;
    }
    // Work still queued runs here so that no waiting sender is left hanging.
    m_state->RunQueued();
    if (m_state->Window != nullptr) {
        SetWindowLongPtrW(m_state->Window, GWLP_USERDATA, 0);
        DestroyWindow(m_state->Window);
    }
}

HWND TMessageLoopDispatcher::Window() const
{
    return m_state->Window;
}

void TMessageLoopDispatcher::SetHandler(UINT message, THandler handler)
{
    m_state->Handlers[message] = std::move(handler);
}

bool TMessageLoopDispatcher::Post(std::function<void()> fn)
{
    bool wake = false;
    {
        std::lock_guard lock(m_state->Mutex);
        if (m_state->Stopped) {
            return false;
        }
        // One wake-up message drains the whole queue: the thread's message queue stays short
        // however many log lines arrive.
        wake = !m_state->WakePending;
        m_state->WakePending = true;
        m_state->Queue.push_back(std::move(fn));
    }
    if (wake && !PostMessageW(m_state->Window, kWmRunQueued, 0, 0)) {
        std::lock_guard lock(m_state->Mutex);
        m_state->WakePending = false;
        m_state->Queue.pop_back();
        return false;
    }
    return true;
}

int TMessageLoopDispatcher::Run()
{
    {
        std::lock_guard lock(m_state->Mutex);
        if (m_state->Window == nullptr) {
            return 1;
        }
        m_state->Stopped = false;
    }
    MSG message {};
    int code = 0;
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            code = static_cast<int>(message.wParam);
            break;
        }
        if (got == -1) {
            code = 1;
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    std::lock_guard lock(m_state->Mutex);
    m_state->Quitting = false;
    m_state->Stopped = true;
    return code;
}

void TMessageLoopDispatcher::Quit(int code)
{
    {
        std::lock_guard lock(m_state->Mutex);
        m_state->ExitCode = code;
        m_state->Quitting = true;
    }
    // WM_QUIT belongs to the loop's thread: the window asks for it there.
    PostMessageW(m_state->Window, kWmQuitLoop, static_cast<WPARAM>(code), 0);
}

TModalEnd TMessageLoopDispatcher::RunUntil(const std::function<bool()>& done)
{
    {
        std::lock_guard lock(m_state->Mutex);
        if (m_state->Stopped || m_state->Window == nullptr) {
            return TModalEnd::meNoLoop;
        }
    }
    MSG message {};
    for (;;) {
        m_state->RunQueued();
        if (done()) {
            return TModalEnd::meDone;
        }
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            // Put the quit back for the outer loop, which must end as well.
            PostQuitMessage(static_cast<int>(message.wParam));
            return TModalEnd::meQuit;
        }
        if (got == -1) {
            return TModalEnd::meNoLoop;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

} // namespace quillor
