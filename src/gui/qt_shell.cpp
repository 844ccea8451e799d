/*
 * Runs the agent's desktop presence: a tray icon whose menu shows the log window or raises the
 * callbacks set by the application. The tray, the menu and the end of the desktop session all
 * report through the same callback structure. Run holds the event loop and Quit ends it; the
 * dispatcher is stopped as soon as the loop returns.
 */
#include "gui/qt_shell.h"

#include "gui/icons.h"
#include "gui/log_window.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QSessionManager>
#include <QSystemTrayIcon>

namespace quillor {

TQtShell::TQtShell()
    : m_window(std::make_unique<TLogWindow>())
    , m_menu(std::make_unique<QMenu>())
{
    // Closing the log window or a message box must not end the event loop, since the agent lives
    // on without windows.
    QApplication::setQuitOnLastWindowClosed(false);
    m_showForm = m_menu->addAction(MakeShowLogIcon(), "Лог работы");
    m_showForm->setObjectName("PopupItemShowForm");
    m_forgetOrigins = m_menu->addAction("Забыть разрешения сайтов");
    m_forgetOrigins->setObjectName("PopupItemForgetOrigins");
    m_menu->addSeparator()->setObjectName("N1");
    m_close = m_menu->addAction(MakeCloseIcon(), "Закрыть");
    m_close->setObjectName("PopupItemClose");
    connect(m_menu.get(), &QMenu::aboutToShow, this, &TQtShell::PopupIconPopup);
    connect(m_showForm, &QAction::triggered, this, &TQtShell::PopupItemShowFormClick);
    // The callback is looked up when the item is chosen, so SetCallbacks may come after
    // construction, and an unset one is skipped.
    connect(m_forgetOrigins, &QAction::triggered, this, [this] {
        if (m_callbacks.OnForgetOrigins) {
            m_callbacks.OnForgetOrigins();
        }
    });
    connect(m_close, &QAction::triggered, this, [this] {
        if (m_callbacks.OnCloseCommand) {
            m_callbacks.OnCloseCommand();
        }
    });

    m_tray = new QSystemTrayIcon(MakeTrayIcon(), this);
    m_tray->setContextMenu(m_menu.get());
    connect(m_tray, &QSystemTrayIcon::activated, this,
        [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::DoubleClick) {
                TrayIconDblClick();
            }
        });
    m_window->setWindowIcon(MakeTrayIcon());
    // Without a notification area (GNOME without an extension) the agent starts hidden as well;
    // starting the program again from the menu shows the log window (ShowLogWindow).
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray->show();
    }

    // The end of the desktop session closes the agent like the tray command.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
        if (m_callbacks.OnEndSession) {
            m_callbacks.OnEndSession();
        }
    });
}

TQtShell::~TQtShell()
{
    // After Run this returns at once. If Run was never called, the queued work runs here, while
    // the window and tray still exist.
    m_dispatcher.Stop();
    m_tray->hide();
}

void TQtShell::SetCallbacks(TShellCallbacks callbacks)
{
    m_callbacks = std::move(callbacks);
}

void TQtShell::SetCaption(const std::string& caption, const std::string& trayHint)
{
    m_window->setWindowTitle(QString::fromStdString(caption));
    m_tray->setToolTip(QString::fromStdString(trayHint));
}

void TQtShell::AddLogLine(const std::string& stamp, const std::string& message, unsigned kind)
{
    m_window->AddLine(QString::fromStdString(stamp), QString::fromStdString(message), kind);
}

void TQtShell::HideTrayIcon()
{
    m_tray->hide();
}

void TQtShell::ShowStartupError(const std::string& caption, const std::string& text)
{
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption),
        QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
}

int TQtShell::Run()
{
    const int code = QApplication::exec();
    // Nothing wakes the queue once exec has returned, so the leftovers run here and later posts
    // are refused.
    m_dispatcher.Stop();
    return code;
}

void TQtShell::Quit()
{
    // Queued rather than direct: a quit requested before exec starts would be lost, while a queued
    // one waits for the loop. It also allows calls from other threads.
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

void TQtShell::PopupIconPopup()
{
    // The window can also be closed from its own frame, so the text is chosen anew at each
    // opening.
    m_showForm->setText(m_window->isVisible() ? "Скрыть лог работы" : "Показать лог работы");
}

void TQtShell::PopupItemShowFormClick()
{
    if (m_window->isVisible()) {
        m_window->hide();
    } else {
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
    }
}

void TQtShell::ShowLogWindow()
{
    // Unlike the menu item this never hides the window, and it also restores a minimised one.
    m_window->showNormal();
    m_window->raise();
    m_window->activateWindow();
}

void TQtShell::TrayIconDblClick()
{
    m_showForm->trigger();
}

} // namespace quillor
