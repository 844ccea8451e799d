#include "gui/pathloader/pathloader_dialogs.h"

#include "common/mainthread.h"
#include "pathloader/sysproxy.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QToolButton>
#include <QToolTip>
#include <QUrl>
#include <memory>

namespace quillor {

namespace {

QString ToQString(const std::string& s)
{
    return QString::fromStdString(s);
}

QFont Tahoma(int pixelSize = 11, bool bold = false)
{
    QFont font("Tahoma");
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

// The three status pictures, drawn: a turning arc, a pause sign, an error cross.
QPixmap StatusPicture(int kind, int step = 0)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    switch (kind) {
    case 0: {
        p.setPen(QPen(QColor(200, 210, 225), 4));
        p.drawEllipse(QRectF(4, 4, 24, 24));
        p.setPen(QPen(QColor(40, 100, 180), 4, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(QRectF(4, 4, 24, 24), -step * 30 * 16, 100 * 16);
        break;
    }
    case 1:
        p.setBrush(QColor(255, 200, 34));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(1, 1, 30, 30));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(10, 9, 4, 14));
        p.drawRect(QRectF(18, 9, 4, 14));
        break;
    default:
        p.setBrush(QColor(210, 30, 30));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(1, 1, 30, 30));
        p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(11, 11), QPointF(21, 21));
        p.drawLine(QPointF(21, 11), QPointF(11, 21));
        break;
    }
    return pixmap;
}

// Small browser pictures for the import menu: a coloured disc with the browser's letter.
QIcon BrowserPicture(int tag)
{
    static const std::pair<QColor, QChar> kLooks[]
        = {{QColor(30, 120, 210), 'e'}, {QColor(230, 110, 20), 'F'}, {QColor(200, 20, 40), 'O'},
            {QColor(60, 160, 70), 'C'}, {QColor(40, 140, 220), 'S'}};
    const auto& [colour, letter] = kLooks[tag >= 0 && tag < 5 ? tag : 0];
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(colour);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(0, 0, 16, 16));
    p.setPen(Qt::white);
    p.setFont(Tahoma(11, true));
    p.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, QString(letter));
    return QIcon(pixmap);
}

const char* const kGroupHint
    = "Прокси – промежуточный компьютер, который является посредником между\n"
      "Вашим компьютером и Интернетом. Через него проходят все Ваши обращения\n"
      "в Интернет. Прокси их обрабатывает, и результаты передает Вам.";

} // namespace

QRect GetDesktopWorkArea()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

TRichEditURL::TRichEditURL(QWidget* parent)
    : QTextBrowser(parent)
{
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFrameShape(QFrame::Box);
    setFrameShadow(QFrame::Plain);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        try {
            if (OnURLClick) {
                OnURLClick(url.toString(QUrl::FullyEncoded | QUrl::PreferLocalFile).toStdString());
            }
        } catch (...) {
            // A link that cannot be followed is not the dialog's failure.
        }
    });
}

void TRichEditURL::SetLines(const std::vector<TAdviceLine>& lines)
{
    static const QRegularExpression kLink(R"((https?://[^\s()]+|mailto:[^\s()]+))");
    QString html;
    for (const TAdviceLine& line : lines) {
        const QString text = ToQString(line.Text);
        const QString bold = text.left(line.BoldChars);
        QString rest = text.mid(line.BoldChars).toHtmlEscaped();
        rest.replace(kLink, R"(<a href="\1">\1</a>)");
        html += "<div>";
        if (!bold.isEmpty()) {
            html += "<b>" + bold.toHtmlEscaped() + "</b>";
        }
        html += rest.isEmpty() && bold.isEmpty() ? "&nbsp;" : rest;
        html += "</div>";
    }
    setHtml(html);
}

TfmPathLoaderConnection::TfmPathLoaderConnection(const TPathLoaderConnectionArgs& args,
    const std::string& proxy, const std::string& proxyUserName, const std::string& proxyPassword,
    const std::string& systemProxy, const std::string& defaultProxy, int browserCode,
    QWidget* parent)
    : QDialog(parent)
{
    setFont(Tahoma());
    setWindowTitle(ToQString(args.Caption));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    PnlStatus = new QWidget(this);
    PnlStatus->setAttribute(Qt::WA_OpaquePaintEvent, false);
    ImgConnecting = new QLabel(PnlStatus);
    ImgAborted = new QLabel(PnlStatus);
    ImgError = new QLabel(PnlStatus);
    for (QLabel* img : {ImgConnecting, ImgAborted, ImgError}) {
        img->setGeometry(16, 16, 32, 32);
    }
    ImgConnecting->setPixmap(StatusPicture(0));
    ImgAborted->setPixmap(StatusPicture(1));
    ImgError->setPixmap(StatusPicture(2));
    LblStatus = new QLabel(PnlStatus);
    LblStatus->setGeometry(64, 24, 340, 32);
    LblStatus->setWordWrap(true);
    LblStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    LblStatus->setFont(Tahoma(11, true));

    pnlTips = new QWidget(this);
    redtTips = new TRichEditURL(pnlTips);
    redtTips->OnURLClick = [this](const std::string& url) { LinkClicked(url); };

    PnlButtons = new QWidget(this);
    BtnAbort = new QPushButton("Прервать", PnlButtons);
    BtnRetry = new QPushButton("Попробовать снова", PnlButtons);
    for (QPushButton* b : {BtnAbort, BtnRetry}) {
        b->setGeometry(150, 8, 120, 25);
    }
    connect(BtnAbort, &QPushButton::clicked, this, [this] { Abort(); });
    connect(BtnRetry, &QPushButton::clicked, this, [this] { Retry(); });

    PnlProxy = new QWidget(this);
    GrpProxy = new QGroupBox("Настройка прокси для доступа в Интернет", PnlProxy);
    GrpProxy->setGeometry(8, 4, 404, 115);
    GrpProxy->installEventFilter(this);
    LblServer = new QLabel("Сервер:порт", GrpProxy);
    LblUser = new QLabel("Пользователь", GrpProxy);
    lblPassword = new QLabel("Пароль", GrpProxy);
    EdtServer = new QLineEdit(GrpProxy);
    EdtUser = new QLineEdit(GrpProxy);
    edtPassword = new QLineEdit(GrpProxy);
    edtPassword->setEchoMode(QLineEdit::Password);
    LblServer->setGeometry(16, 28, 100, 16);
    EdtServer->setGeometry(120, 24, 240, 21);
    LblUser->setGeometry(16, 56, 100, 16);
    EdtUser->setGeometry(120, 52, 240, 21);
    lblPassword->setGeometry(16, 84, 100, 16);
    edtPassword->setGeometry(120, 80, 240, 21);
    EdtServer->setToolTip("Если не заполнено, берется системный прокси (из Internet Explorer)");
    BtnImport = new QToolButton(GrpProxy);
    BtnImport->setText("...");
    BtnImport->setGeometry(364, 24, 24, 21);
    BtnImport->setToolTip("Импорт настроек прокси из браузера");
    // Hints stay up while the dialog exists.
    for (QWidget* w : std::initializer_list<QWidget*> {EdtServer, BtnImport}) {
        w->setToolTipDuration(999999);
    }

    PmImport = new QMenu(this);
    m_model.Init(args, proxy, proxyUserName, proxyPassword, systemProxy, defaultProxy, browserCode);
    for (const TProxyImportItem& item : m_model.ProxyImportItems()) {
        QAction* action = PmImport->addAction(BrowserPicture(item.Tag), ToQString(item.Caption));
        action->setData(item.Tag);
        action->setVisible(item.Visible);
        connect(action, &QAction::triggered, this, [this, tag = item.Tag] { ImportProxy(tag); });
    }
    connect(BtnImport, &QToolButton::clicked, this, [this] { PmImport->popup(QCursor::pos()); });

    EdtServer->setText(ToQString(m_model.ServerText));
    EdtUser->setText(ToQString(m_model.UserText));
    edtPassword->setText(ToQString(m_model.PasswordText));

    tmrDelay.setSingleShot(true);
    connect(&tmrDelay, &QTimer::timeout, this, [this] {
        tmrDelay.stop();
        StartAttempt();
    });
    // The connecting picture turns while an attempt runs.
    m_animation.setInterval(100);
    connect(&m_animation, &QTimer::timeout, this,
        [this] { ImgConnecting->setPixmap(StatusPicture(0, ++m_animationStep)); });
    m_animation.start();

    AttemptStarter = [this](const TPathLoaderConnectionModel::TAttempt& attempt) {
        const std::weak_ptr<const bool> alive = m_alive;
        const std::uint64_t id = attempt.Id;
        TPathLoaderThread::Create([input = attempt.Input] { return input; },
            [this, alive, id](const std::string& menu, const std::string& paths) {
                if (!alive.expired()) {
                    AttemptAnswered(id, menu, paths);
                }
            },
            [this, alive, id](const std::string& message, int code) {
                if (!alive.expired()) {
                    AttemptFailed(id, message, code);
                }
            });
    };
    OpenLink = [](const std::string& url) {
        QDesktopServices::openUrl(QUrl::fromEncoded(QByteArray::fromStdString(url)));
    };

    setFixedWidth(TPathLoaderConnectionModel::kClientWidth);
    SetShowMode(0);
    const QRect area = GetDesktopWorkArea();
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
}

TfmPathLoaderConnection::~TfmPathLoaderConnection() = default;

void TfmPathLoaderConnection::Layout()
{
    const int width = TPathLoaderConnectionModel::kClientWidth;
    int top = 0;
    PnlStatus->setGeometry(0, top, width, 64);
    top += 64;
    pnlTips->setVisible(m_model.TipsVisible());
    if (m_model.TipsVisible()) {
        pnlTips->setGeometry(0, top, width, TPathLoaderConnectionModel::kTipsHeight);
        redtTips->setGeometry(3, 0, width - 6, TPathLoaderConnectionModel::kTipsHeight);
        top += TPathLoaderConnectionModel::kTipsHeight;
    }
    PnlButtons->setGeometry(0, top, width, 49);
    top += 49;
    PnlProxy->setVisible(m_model.ProxyVisible());
    if (m_model.ProxyVisible()) {
        PnlProxy->setGeometry(0, top, width, TPathLoaderConnectionModel::kProxyHeight);
    }
}

void TfmPathLoaderConnection::SetShowMode(int mode)
{
    SyncFieldsToModel();
    const int oldHeight = height();
    m_model.SetShowMode(mode);
    ImgConnecting->setVisible(m_model.ConnectingPictureVisible());
    ImgAborted->setVisible(m_model.AbortedPictureVisible());
    ImgError->setVisible(m_model.ErrorPictureVisible());
    BtnAbort->setVisible(m_model.AbortButtonVisible());
    BtnRetry->setVisible(m_model.RetryButtonVisible());
    const bool enabled = m_model.ProxyEnabled();
    for (QWidget* w : std::initializer_list<QWidget*> {
             LblServer, LblUser, lblPassword, EdtServer, EdtUser, edtPassword, BtnImport}) {
        w->setEnabled(enabled);
    }
    if (mode == 2) {
        redtTips->SetLines(m_model.Advice());
    }
    LblStatus->setText(ToQString(m_model.StatusMessage()));
    const int newHeight = m_model.ClientHeight();
    setFixedHeight(newHeight);
    Layout();
    if (isVisible()) {
        const QRect area = GetDesktopWorkArea();
        move(x(),
            TPathLoaderConnectionModel::CentredTop(
                y(), oldHeight, newHeight, area.top(), area.bottom() + 1));
    }
}

void TfmPathLoaderConnection::StartDelay()
{
    tmrDelay.setInterval(m_model.TimerIntervalMs());
    tmrDelay.start();
}

void TfmPathLoaderConnection::SyncFieldsToModel()
{
    m_model.ServerText = EdtServer->text().toStdString();
    m_model.UserText = EdtUser->text().toStdString();
    m_model.PasswordText = edtPassword->text().toStdString();
}

void TfmPathLoaderConnection::StartAttempt()
{
    if (m_model.InProcess()) {
        return;
    }
    SyncFieldsToModel();
    const auto attempt = m_model.BeginAttempt();
    AttemptStarter(attempt);
}

void TfmPathLoaderConnection::AttemptAnswered(
    std::uint64_t id, const std::string& menuList, const std::string& pathList)
{
    if (m_model.OnAnswer(id, menuList, pathList)) {
        accept();
    }
}

void TfmPathLoaderConnection::AttemptFailed(std::uint64_t id, const std::string& message, int code)
{
    if (m_model.OnFailure(id, message, code)) {
        SetShowMode(2);
    }
}

void TfmPathLoaderConnection::Abort()
{
    tmrDelay.stop();
    m_model.Abort();
    SetShowMode(1);
}

void TfmPathLoaderConnection::Retry()
{
    SetShowMode(0);
    StartAttempt();
}

void TfmPathLoaderConnection::ImportProxy(int tag)
{
    m_model.ImportProxy(tag);
    EdtServer->setText(ToQString(m_model.ServerText));
}

void TfmPathLoaderConnection::LinkClicked(const std::string& url)
{
    const QLocale locale = QLocale::system();
    const QDateTime now = QDateTime::currentDateTime();
    const std::string nowText = (locale.toString(now.date(), QLocale::ShortFormat) + " "
        + locale.toString(now.time(), QLocale::LongFormat))
                                    .toStdString();
    OpenLink(m_model.LinkToOpen(url, nowText, GetAppModuleName(false)));
}

bool TfmPathLoaderConnection::Finish(int modalResult, std::string& proxy, std::string& user,
    std::string& password, std::string& menuList, std::string& pathList, std::string& errorMessage)
{
    SyncFieldsToModel();
    return m_model.Finish(
        modalResult == QDialog::Accepted, proxy, user, password, menuList, pathList, errorMessage);
}

void TfmPathLoaderConnection::closeEvent(QCloseEvent* event)
{
    tmrDelay.stop();
    m_model.Abandon();
    QDialog::closeEvent(event);
}

bool TfmPathLoaderConnection::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == GrpProxy && event->type() == QEvent::ToolTip) {
        // The group's hint belongs to the word "прокси" of its caption only.
        const QPoint pos = static_cast<QHelpEvent*>(event)->pos();
        if (pos.x() >= 64 && pos.x() <= 100 && pos.y() >= 4 && pos.y() <= 12) {
            QToolTip::showText(
                static_cast<QHelpEvent*>(event)->globalPos(), kGroupHint, GrpProxy, {}, 999999);
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

TfmPathLoaderMenu::TfmPathLoaderMenu(
    const std::string& caption, const std::vector<std::string>& captions, QWidget* parent)
    : QDialog(parent)
{
    setFont(Tahoma());
    setWindowTitle(ToQString(caption));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    const int count = static_cast<int>(captions.size());
    const int grow = TChoiceGeometry::kSpacing * (count - 2);
    GrpMenu = new QGroupBox("Выберите подключение:", this);
    GrpMenu->setGeometry(16, 16, 298, 109 + grow);
    for (int i = 0; i < count; ++i) {
        auto* button = new QPushButton(ToQString(captions[static_cast<size_t>(i)]), GrpMenu);
        button->setGeometry(TChoiceGeometry::kButtonLeft, TChoiceGeometry::ButtonTopFor(i),
            TChoiceGeometry::kButtonWidth, TChoiceGeometry::kButtonHeight);
        button->setProperty("tag", i);
        connect(button, &QPushButton::clicked, this, [this, i] {
            FChoice = i;
            accept();
        });
        Buttons.push_back(button);
    }
    setFixedSize(TChoiceGeometry::kDesignedClientWidth, TChoiceGeometry::ClientHeight(count));
    const QRect area = GetDesktopWorkArea();
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
}

bool TQtPathLoaderDialogs::ShowPathLoaderConnection(const TPathLoaderConnectionArgs& args,
    std::string& AProxy, std::string& AProxyUserName, std::string& AProxyPassword,
    std::string& menuList, std::string& pathList, std::string& AErrorMessage)
{
    const int browser = DetectDefaultBrowser();
    const std::string defaultProxy = browser == bcFirefox ? GetFirefoxProxy()
        : browser == bcOpera                              ? GetOperaProxy()
                                                          : GetSystemProxy();
    auto form = std::make_unique<TfmPathLoaderConnection>(
        args, AProxy, AProxyUserName, AProxyPassword, GetSystemProxy(), defaultProxy, browser);
    form->StartDelay();
    const int result = form->exec();
    return form->Finish(
        result, AProxy, AProxyUserName, AProxyPassword, menuList, pathList, AErrorMessage);
}

int TQtPathLoaderDialogs::ShowPathLoaderMenu(
    const std::string& caption, const std::string& captions)
{
    TfmPathLoaderMenu form(caption, SplitLines(captions));
    return form.exec() == QDialog::Accepted ? form.FChoice : -1;
}

} // namespace quillor
