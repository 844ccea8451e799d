#pragma once
// The shell seam: what the core needs from the desktop (tray icon, log window, message box,
// message loop). The Qt implementation lives in src/gui; THeadlessShell writes to standard error.

#include "app/headless_loop.h"
#include "common/mainthread.h"

#include <functional>
#include <memory>
#include <string>

namespace quillor {

// What the shell reports back to the core; all run on the main thread.
struct TShellCallbacks {
    std::function<void()> OnCloseCommand; // tray "Закрыть"
    std::function<void()> OnEndSession; // the desktop session ends
    std::function<void()> OnForgetOrigins; // tray "Забыть разрешения сайтов"
};

// Asks the person whether pages of an origin may use the keys. Runs on the main thread and may
// show a modal dialog; true: allow.
class IOriginPrompt {
public:
    virtual ~IOriginPrompt() = default;
    virtual bool AskOriginAccess(const std::string& origin) = 0;
};

class IShellUI {
public:
    virtual ~IShellUI() = default;

    // The main thread's queue (installed with TMainThread::Install by the agent).
    virtual IMainThreadDispatcher& Dispatcher() = 0;
    virtual void SetCallbacks(TShellCallbacks callbacks) = 0;

    // Window caption (with version) and the tray hint (plain caption).
    virtual void SetCaption(const std::string& caption, const std::string& trayHint) = 0;
    // One log line, inserted as the newest (top) line: stamp = "time date" (bold), message already
    // without line breaks, in the colour of the kind. Main thread only.
    virtual void AddLogLine(const std::string& stamp, const std::string& message, unsigned kind)
        = 0;
    virtual void HideTrayIcon() = 0;
    // Whether there is a log window to show, and showing it (a second start of the program asks
    // for it). Main thread only.
    virtual bool HasLogWindow() const { return false; }
    virtual void ShowLogWindow() { }
    // The modal start-up error box (error icon). Returns when the user has closed it.
    virtual void ShowStartupError(const std::string& caption, const std::string& text) = 0;

    // Runs the message loop until Quit(); returns its exit code.
    virtual int Run() = 0;
    // Ends the message loop; callable from any thread.
    virtual void Quit() = 0;
};

// Headless shell: log lines and the start-up error on standard error, a plain queue as loop.
class THeadlessShell final : public IShellUI {
public:
    THeadlessShell();
    ~THeadlessShell() override;
    IMainThreadDispatcher& Dispatcher() override;
    void SetCallbacks(TShellCallbacks callbacks) override;
    void SetCaption(const std::string& caption, const std::string& trayHint) override;
    void AddLogLine(const std::string& stamp, const std::string& message, unsigned kind) override;
    void HideTrayIcon() override { }
    void ShowStartupError(const std::string& caption, const std::string& text) override;
    int Run() override;
    void Quit() override;

private:
    THeadlessLoop m_loop;
    TShellCallbacks m_callbacks;
};

// Short tag of a log kind for text output ("info", "ok", "error", "warn", or the number).
std::string LogKindTag(unsigned kind);
// "<stamp> [<tag>] <message>" on standard error in one write: a line is not split among other
// output, and a reader of the pipe is woken once per line, not once per piece.
void WriteLogLineToStderr(const std::string& stamp, const std::string& message, unsigned kind);

} // namespace quillor
