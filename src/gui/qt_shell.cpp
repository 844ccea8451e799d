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

QtShell::QtShell()
    : m_window(std::make_unique<LogWindow>())
    , m_menu(std::make_unique<QMenu>())
{
    QApplication::setQuitOnLastWindowClosed(false);
    m_showForm = m_menu->addAction(makeShowLogIcon(), "Лог работы");
    m_showForm->setObjectName("PopupItemShowForm");
    m_forgetOrigins = m_menu->addAction("Забыть разрешения сайтов");
    m_forgetOrigins->setObjectName("PopupItemForgetOrigins");
    m_menu->addSeparator()->setObjectName("N1");
    m_close = m_menu->addAction(makeCloseIcon(), "Закрыть");
    m_close->setObjectName("PopupItemClose");
    connect(m_menu.get(), &QMenu::aboutToShow, this, &QtShell::PopupIconPopup);
    connect(m_showForm, &QAction::triggered, this, &QtShell::PopupItemShowFormClick);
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

    m_tray = new QSystemTrayIcon(makeTrayIcon(), this);
    m_tray->setContextMenu(m_menu.get());
    connect(m_tray, &QSystemTrayIcon::activated, this,
        [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::DoubleClick) {
                TrayIconDblClick();
            }
        });
    m_window->setWindowIcon(makeTrayIcon());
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

QtShell::~QtShell()
{
    m_dispatcher.stop();
    m_tray->hide();
}

void QtShell::SetCallbacks(TShellCallbacks callbacks)
{
    m_callbacks = std::move(callbacks);
}

void QtShell::SetCaption(const std::string& caption, const std::string& trayHint)
{
    m_window->setWindowTitle(QString::fromStdString(caption));
    m_tray->setToolTip(QString::fromStdString(trayHint));
}

void QtShell::AddLogLine(const std::string& stamp, const std::string& message, unsigned kind)
{
    m_window->addLine(QString::fromStdString(stamp), QString::fromStdString(message), kind);
}

void QtShell::HideTrayIcon()
{
    m_tray->hide();
}

void QtShell::ShowStartupError(const std::string& caption, const std::string& text)
{
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption),
        QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
}

int QtShell::Run()
{
    const int code = QApplication::exec();
    m_dispatcher.stop();
    return code;
}

void QtShell::Quit()
{
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

void QtShell::PopupIconPopup()
{
    m_showForm->setText(m_window->isVisible() ? "Скрыть лог работы" : "Показать лог работы");
}

void QtShell::PopupItemShowFormClick()
{
    if (m_window->isVisible()) {
        m_window->hide();
    } else {
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
    }
}

void QtShell::ShowLogWindow()
{
    m_window->showNormal();
    m_window->raise();
    m_window->activateWindow();
}

void QtShell::TrayIconDblClick()
{
    m_showForm->trigger();
}

} // namespace quillor
