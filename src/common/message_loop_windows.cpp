#include "common/message_loop_windows.h"

#include <deque>
#include <map>
#include <mutex>

namespace quillor {

namespace {

constexpr const wchar_t* kClassName = L"QuillorMainThread";

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

void registerClassOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSEXW windowClass {};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = windowProcedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kClassName;
        RegisterClassExW(&windowClass);
    });
}

} // namespace

struct TMessageLoopDispatcher::State {
    HWND window = nullptr;
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    bool stopped = false; // the loop has ended: posts are refused
    bool quitting = false; // a quit is asked for and not yet seen by run()
    bool wakePending = false; // a kWmRunQueued message is on its way
    int exitCode = 0;
    std::map<UINT, THandler> handlers;

    // Runs what is queued, also what is queued meanwhile. A nested loop (runUntil) inside a piece
    // of work calls it too, so that work queued behind that piece is not left waiting for it.
    void runQueued()
    {
        {
            std::lock_guard lock(mutex);
            wakePending = false;
        }
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(mutex);
                if (queue.empty()) {
                    return;
                }
                fn = std::move(queue.front());
                queue.pop_front();
            }
            fn();
        }
    }
};

namespace {

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* state = reinterpret_cast<TMessageLoopDispatcher::State*>(
        GetWindowLongPtrW(window, GWLP_USERDATA));
    if (state == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    if (message == kWmRunQueued) {
        state->runQueued();
        return 0;
    }
    if (message == kWmQuitLoop) {
        PostQuitMessage(static_cast<int>(wParam));
        return 0;
    }
    if (const auto it = state->handlers.find(message); it != state->handlers.end()) {
        return it->second(wParam, lParam);
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace

TMessageLoopDispatcher::TMessageLoopDispatcher()
    : m_state(std::make_unique<State>())
{
    registerClassOnce();
    m_state->window = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
        GetModuleHandleW(nullptr), nullptr);
    if (m_state->window != nullptr) {
        SetWindowLongPtrW(
            m_state->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(m_state.get()));
    } else {
        m_state->stopped = true; // no window, no loop: callers are told at once
    }
}

TMessageLoopDispatcher::~TMessageLoopDispatcher()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopped = true;
    }
    // Work still queued runs here so that no waiting sender is left hanging.
    m_state->runQueued();
    if (m_state->window != nullptr) {
        SetWindowLongPtrW(m_state->window, GWLP_USERDATA, 0);
        DestroyWindow(m_state->window);
    }
}

HWND TMessageLoopDispatcher::Window() const
{
    return m_state->window;
}

void TMessageLoopDispatcher::SetHandler(UINT message, THandler handler)
{
    m_state->handlers[message] = std::move(handler);
}

bool TMessageLoopDispatcher::post(std::function<void()> fn)
{
    bool wake = false;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopped) {
            return false;
        }
        // One wake-up message drains the whole queue: the thread's message queue stays short
        // however many log lines arrive.
        wake = !m_state->wakePending;
        m_state->wakePending = true;
        m_state->queue.push_back(std::move(fn));
    }
    if (wake && !PostMessageW(m_state->window, kWmRunQueued, 0, 0)) {
        std::lock_guard lock(m_state->mutex);
        m_state->wakePending = false;
        m_state->queue.pop_back();
        return false;
    }
    return true;
}

int TMessageLoopDispatcher::run()
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->window == nullptr) {
            return 1;
        }
        m_state->stopped = false;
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
    std::lock_guard lock(m_state->mutex);
    m_state->quitting = false;
    m_state->stopped = true;
    return code;
}

void TMessageLoopDispatcher::quit(int code)
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->exitCode = code;
        m_state->quitting = true;
    }
    // WM_QUIT belongs to the loop's thread: the window asks for it there.
    PostMessageW(m_state->window, kWmQuitLoop, static_cast<WPARAM>(code), 0);
}

TModalEnd TMessageLoopDispatcher::runUntil(const std::function<bool()>& done)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopped || m_state->window == nullptr) {
            return TModalEnd::meNoLoop;
        }
    }
    MSG message {};
    for (;;) {
        m_state->runQueued();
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
