#pragma once
// The address loader's windows in Qt: the connection dialog (progress, errors with advice, proxy
// settings) and the choice dialog for several connections.

#include "pathloader/connection_model.h"

#include <QDialog>
#include <QRect>
#include <QTextBrowser>
#include <QTimer>
#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;
class QGroupBox;
class QWidget;

namespace quillor {

// The desktop work area: the primary screen without panels and docks.
QRect GetDesktopWorkArea();

// The advice text: a read-only rich text whose links raise OnURLClick instead of navigating.
class TRichEditURL : public QTextBrowser {
    Q_OBJECT
public:
    explicit TRichEditURL(QWidget* parent = nullptr);
    // Shows the lines, the leading characters of each in bold, with http(s) and mailto links.
    void SetLines(const std::vector<TAdviceLine>& lines);
    std::function<void(const std::string& url)> OnURLClick;
};

class TfmPathLoaderConnection : public QDialog {
    Q_OBJECT
public:
    TfmPathLoaderConnection(const TPathLoaderConnectionArgs& args, const std::string& proxy,
        const std::string& proxyUserName, const std::string& proxyPassword,
        const std::string& systemProxy, const std::string& defaultProxy, int browserCode,
        QWidget* parent = nullptr);
    ~TfmPathLoaderConnection() override;

    TPathLoaderConnectionModel& Model() { return m_model; }
    void SetShowMode(int mode);
    // Starts the delay timer (the first attempt runs when it fires).
    void StartDelay();
    // The outcome of ShowPathLoaderConnection after exec().
    bool Finish(int modalResult, std::string& proxy, std::string& user, std::string& password,
        std::string& menuList, std::string& pathList, std::string& errorMessage);

    // Reports of an attempt (run on the main thread); reports of abandoned attempts are dropped.
    void AttemptAnswered(
        std::uint64_t id, const std::string& menuList, const std::string& pathList);
    void AttemptFailed(std::uint64_t id, const std::string& message, int code);

    // Seams: how an attempt is run (a worker thread by default), how a link is opened (the
    // desktop's handler by default), the clock text and program name of the support report.
    std::function<void(const TPathLoaderConnectionModel::TAttempt&)> AttemptStarter;
    std::function<void(const std::string& url)> OpenLink;

    // Widgets, named as on the designed form.
    QLabel* ImgConnecting;
    QLabel* ImgAborted;
    QLabel* ImgError;
    QLabel* LblStatus;
    QWidget* PnlStatus;
    QWidget* pnlTips;
    TRichEditURL* redtTips;
    QWidget* PnlButtons;
    QPushButton* BtnAbort;
    QPushButton* BtnRetry;
    QWidget* PnlProxy;
    QGroupBox* GrpProxy;
    QLabel* LblServer;
    QLabel* LblUser;
    QLabel* lblPassword;
    QLineEdit* EdtServer;
    QLineEdit* EdtUser;
    QLineEdit* edtPassword;
    QToolButton* BtnImport;
    QMenu* PmImport;
    QTimer tmrDelay;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void StartAttempt();
    void Abort();
    void Retry();
    void LinkClicked(const std::string& url);
    void ImportProxy(int tag);
    void SyncFieldsToModel();
    void Layout();

    TPathLoaderConnectionModel m_model;
    QTimer m_animation;
    int m_animationStep = 0;
    // Expires with the window. Checked on the main thread, where the worker's callbacks run; unlike
    // a QPointer it may be dropped on the worker thread without a race.
    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};

class TfmPathLoaderMenu : public QDialog {
    Q_OBJECT
public:
    TfmPathLoaderMenu(const std::string& caption, const std::vector<std::string>& captions,
        QWidget* parent = nullptr);
    int FChoice = 0;
    QGroupBox* GrpMenu;
    std::vector<QPushButton*> Buttons;
};

// IPathLoaderDialogs with the Qt windows.
class TQtPathLoaderDialogs final : public IPathLoaderDialogs {
public:
    bool ShowPathLoaderConnection(const TPathLoaderConnectionArgs& args, std::string& AProxy,
        std::string& AProxyUserName, std::string& AProxyPassword, std::string& menuList,
        std::string& pathList, std::string& AErrorMessage) override;
    int ShowPathLoaderMenu(const std::string& caption, const std::string& captions) override;
};

} // namespace quillor
