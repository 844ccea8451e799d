#pragma once
// The update component's windows in Qt: the waiting splash of the version check and the
// system-modal message boxes.

#include "update/updatecomp.h"

#include <QDialog>
#include <functional>
#include <memory>

class QLabel;

namespace quillor {

// The borderless waiting window; it starts the check when shown and closes on its report.
class TFormSplashUpdrax : public QDialog {
    Q_OBJECT
public:
    explicit TFormSplashUpdrax(const TUpdateCheckInput& input, QWidget* parent = nullptr);

    std::string FSoftwareID, FVersion, FURL, FProxy, FProxyUserName, FProxyPassword;
    std::string FErrMsg; // 8-bit code page
    int FErrCode = 0;
    QLabel* LblWait;
    // How the check is started (a worker thread by default); it must report through the two
    // methods below, on the main thread.
    std::function<void(TFormSplashUpdrax&)> ThreadStarter;

    void SendDataToForm(const std::string& errMsg, int errCode);
    void SendErrorToForm(const std::string& message);
    // Expires with the window. Checked on the main thread, where the worker's callbacks run; unlike
    // a QPointer it may be dropped on the worker thread without a race.
    std::weak_ptr<const bool> Alive() const { return m_alive; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool m_started = false;
    bool m_reported = false;
    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};

// ShowUpdateSplash: the check behind the splash; returns the code and the text (widened back
// from the 8-bit code page).
TUpdateCheckResult ShowUpdateSplashQt(const TUpdateCheckInput& input);

class TQtUpdateUI final : public IUpdateUI {
public:
    int MessageBox(const std::string& text, const std::string& title, TMsgIcon icon,
        TMsgButtons buttons) override;
    TUpdateCheckResult ShowUpdateSplash(const TUpdateCheckInput& input) override;
};

} // namespace quillor
