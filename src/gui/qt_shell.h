#pragma once
// The desktop shell in Qt 6 Widgets: tray icon with its menu, the hidden log window, the start-up
// error box and the event loop.

#include "app/ui.h"
#include "gui/qt_dispatcher.h"

#include <QObject>
#include <memory>

class QAction;
class QApplication;
class QMenu;
class QSystemTrayIcon;

namespace quillor {

class TLogWindow;

class TQtShell final : public QObject, public IShellUI {
    Q_OBJECT
public:
    // The application object must exist (and stay) while the shell lives.
    TQtShell();
    ~TQtShell() override;

    IMainThreadDispatcher& Dispatcher() override { return m_dispatcher; }
    void SetCallbacks(TShellCallbacks callbacks) override;
    void SetCaption(const std::string& caption, const std::string& trayHint) override;
    void AddLogLine(const std::string& stamp, const std::string& message, unsigned kind) override;
    void HideTrayIcon() override;
    bool HasLogWindow() const override { return true; }
    void ShowLogWindow() override;
    void ShowStartupError(const std::string& caption, const std::string& text) override;
    int Run() override;
    void Quit() override;

    // For tests and the tray's handlers.
    TLogWindow* LogWindow() const { return m_window.get(); }
    QMenu* TrayMenu() const { return m_menu.get(); }
    QAction* ShowFormAction() const { return m_showForm; }
    QAction* CloseAction() const { return m_close; }
    QAction* ForgetOriginsAction() const { return m_forgetOrigins; }
    QSystemTrayIcon* TrayIcon() const { return m_tray; }

    void PopupIconPopup(); // before the menu opens
    void PopupItemShowFormClick(); // show or hide the log window
    void TrayIconDblClick();

private:
    TQtDispatcher m_dispatcher;
    TShellCallbacks m_callbacks;
    std::unique_ptr<TLogWindow> m_window;
    std::unique_ptr<QMenu> m_menu;
    QAction* m_showForm = nullptr;
    QAction* m_forgetOrigins = nullptr;
    QAction* m_close = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
};

} // namespace quillor
