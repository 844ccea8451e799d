/*
 * Runs the update check behind a modal waiting window and shows the component's message boxes.
 * ShowUpdateSplashQt enters the splash's modal loop, showEvent then queues ThreadStarter, and the
 * worker's callbacks come back through SendDataToForm or SendErrorToForm. The first report
 * accepted fills FErrCode and FErrMsg and ends the loop, after which the text is widened and
 * returned. FErrMsg stays in the 8-bit code page until that last step.
 */
#include "gui/update/update_dialogs.h"

#include "common/text.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>

namespace quillor {

TFormSplashUpdrax::TFormSplashUpdrax(const TUpdateCheckInput& input, QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint | Qt::Dialog)
    , FSoftwareID(input.SoftwareID)
    , FVersion(input.Version)
    , FURL(input.URL)
    , FProxy(input.Proxy)
    , FProxyUserName(input.ProxyUserName)
    , FProxyPassword(input.ProxyPassword)
{
    QFont font("Tahoma");
    font.setPixelSize(11);
    setFont(font);
    setFixedSize(413, 98);
    LblWait = new QLabel("Ожидайте, идет проверка обновлений...", this);
    LblWait->setGeometry(8, 41, 413 - 16, 16);
    LblWait->setAlignment(Qt::AlignCenter);
    LblWait->setAttribute(Qt::WA_TranslucentBackground);
    QFont labelFont("Tahoma");
    labelFont.setPixelSize(13);
    LblWait->setFont(labelFont);
    // Centring relies on the fixed size set above: on a 1920x1080 screen at the origin the window
    // goes to (753, 491). Without a primary screen the position is left to the system.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    }
    // The worker can outlast the window, so each callback carries a weak_ptr beside the raw
    // pointer and tests it before touching the form. If the window is gone, the worker gets an
    // empty input and its reports are dropped.
    ThreadStarter = [](TFormSplashUpdrax& splash) {
        TFormSplashUpdrax* self = &splash;
        TUpdateThread::Create(
            [self, alive = splash.Alive()]() {
                TUpdateCheckInput in;
                if (!alive.expired()) {
                    in = {self->FSoftwareID, self->FVersion, self->FURL, self->FProxy,
                        self->FProxyUserName, self->FProxyPassword};
                }
                return in;
            },
            [self, alive = splash.Alive()](const std::string& errMsg, int errCode) {
                if (!alive.expired()) {
                    self->SendDataToForm(errMsg, errCode);
                }
            },
            [self, alive = splash.Alive()](const std::string& message) {
                if (!alive.expired()) {
                    self->SendErrorToForm(message);
                }
            });
    };
}

void TFormSplashUpdrax::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!m_started) {
        // Set before queuing, so showing the same window again starts no second check.
        m_started = true;
        // Started once the window is up, so that the report always finds the modal loop running.
        QTimer::singleShot(0, this, [this] { ThreadStarter(*this); });
    }
}

void TFormSplashUpdrax::SendDataToForm(const std::string& errMsg, int errCode)
{
    if (m_reported || !isVisible()) {
        return; // closed by other means: the report is discarded
    }
    m_reported = true;
    FErrCode = errCode;
    FErrMsg = errMsg;
    accept();
}

void TFormSplashUpdrax::SendErrorToForm(const std::string& message)
{
    if (m_reported || !isVisible()) {
        return;
    }
    m_reported = true;
    // Every error gets code 1. The message is converted here because SendDataToForm stores its
    // text as it comes, and the caller widens both alike.
    FErrCode = 1;
    FErrMsg = Utf8ToAnsi(message);
    reject();
}

TUpdateCheckResult ShowUpdateSplashQt(const TUpdateCheckInput& input)
{
    TFormSplashUpdrax splash(input);
    splash.exec();
    // The result of exec() is not used. A splash closed before any report returns the initial code
    // 0 and an empty text.
    return {splash.FErrCode, AnsiToUtf8(splash.FErrMsg)};
}

int TQtUpdateUI::MessageBox(
    const std::string& text, const std::string& title, TMsgIcon icon, TMsgButtons buttons)
{
    QMessageBox box;
    box.setWindowTitle(QString::fromStdString(title));
    box.setText(QString::fromStdString(text));
    box.setIcon(icon == TMsgIcon::miError  ? QMessageBox::Critical
            : icon == TMsgIcon::miQuestion ? QMessageBox::Question
                                           : QMessageBox::NoIcon);
    // System-modal: above every window, blocking the whole application.
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    if (buttons == TMsgButtons::mbYesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.button(QMessageBox::Yes)->setText("Да");
        box.button(QMessageBox::No)->setText("Нет");
        // Any outcome other than Yes counts as a refusal.
        return box.exec() == QMessageBox::Yes ? mrYes : mrNo;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return mrOk;
}

TUpdateCheckResult TQtUpdateUI::ShowUpdateSplash(const TUpdateCheckInput& input)
{
    return ShowUpdateSplashQt(input);
}

} // namespace quillor
