/*
 * Holds the state and rules of the connection window without touching any widgets: proxy fields,
 * attempts, status texts, advice and layout numbers. Init comes first; BeginAttempt then hands out
 * the loader's input with an id, and OnAnswer or OnFailure must bring that id back. A failure
 * switches to show mode 2, which builds the advice, while Abort switches to mode 1. Finish finally
 * copies out either the answer with the proxy settings or the error text. The attempt id and
 * m_inProcess together decide whether a report still counts.
 */
#include "pathloader/connection_model.h"

#include <algorithm>

namespace quillor {

namespace {

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, as it would match at every position and the loop
// would not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// Changes only A to Z, independent of the locale, so the bytes of UTF-8 letters pass through
// intact.
std::string AsciiLower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
        [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; });
    return s;
}

} // namespace

void TPathLoaderConnectionModel::Init(const TPathLoaderConnectionArgs& args,
    const std::string& AProxy, const std::string& AProxyUserName, const std::string& AProxyPassword,
    const std::string& systemProxy, const std::string& defaultProxy, int browserCode)
{
    m_args = args;
    m_pathLoaderURL = SplitLines(args.PathLoaderURL);
    m_systemProxy = systemProxy;
    m_defaultProxy = defaultProxy;
    m_browserCode = browserCode;
    // An empty proxy stands for the system one, which is shown in the field; ProxyForLoader maps
    // it back to empty.
    ServerText = AProxy.empty() ? m_systemProxy : AProxy;
    UserText = AProxyUserName;
    PasswordText = AProxyPassword;
    SetShowMode(0);
}

void TPathLoaderConnectionModel::SetShowMode(int mode)
{
    m_showMode = mode;
    switch (mode) {
    case 0:
        m_statusMessage = "Идет соединение с Zarvel";
        break;
    case 1:
        m_statusMessage = "Соединение прервано пользователем";
        break;
    default:
        // The advice is made from the stored error, so m_errorCode and m_errorMessage must be set
        // before this mode is entered.
        BuildAdvice();
        m_statusMessage
            = m_errorCode == -1 ? "Ошибка обработки запроса на подключение" : "Ошибка соединения";
        break;
    }
}

int TPathLoaderConnectionModel::ClientHeight() const
{
    int height = kAlwaysVisiblePartHeight;
    if (m_showMode == 2) {
        height += kTipsHeight;
    }
    if (ProxyVisible()) {
        height += kProxyHeight;
    }
    return height;
}

void TPathLoaderConnectionModel::BuildAdvice()
{
    m_advice.clear();
    // The number beside a heading equals its length in characters, not UTF-8 bytes: 7 here and 27
    // for the second heading. Plain lines carry 0.
    m_advice.push_back({"Ошибка:", 7});
    m_advice.push_back({m_errorMessage, 0});
    m_advice.push_back({"", 0});
    m_advice.push_back({"Рекомендации по устранению:", 27});
    std::vector<std::string> lines;
    // When the user may not set the proxy, the error code does not matter and the only advice is
    // to contact support.
    if (!m_args.AllowSetProxy) {
        lines = {"* Свяжитесь со службой технической поддержки."};
    } else {
        switch (m_errorCode) {
        case -1:
        case 400:
        case 403:
        case 404:
        case 500:
            lines = {"* Свяжитесь со службой технической поддержки. (%MAIL%)"};
            break;
        case 407:
            lines = {"* Проверьте настройки прокси-сервера"};
            break;
        case 503:
            lines = {"* Повторите попытку через несколько минут"};
            break;
        default:
            lines = {"* Проверьте Ваше соединение с Интернет",
                "* Если соединение с Интернет осуществляется через прокси-сервер, проверьте "
                "настройки "
                "прокси-сервера (обратитесь к Вашему техническому специалисту)",
                "* Проверьте из браузера доступность адреса %URL%",
                "* Если у Вас включен файрвол(брандмауэр) или установлен антивирус, проверьте, не "
                "блокируют ли "
                "они соединение данного приложения с адресом %URL% (обратитесь к Вашему "
                "техническому "
                "специалисту)"};
            break;
        }
    }
    // The advice names only the first loader address, or nothing when the list is empty.
    const std::string url = m_pathLoaderURL.empty() ? std::string() : m_pathLoaderURL.front();
    for (std::string& line : lines) {
        line = ReplaceAll(line, "%URL%", url);
        line = ReplaceAll(line, "%MAIL%", "mailto:" + m_args.SupportMail);
        m_advice.push_back({line, 0});
    }
}

int TPathLoaderConnectionModel::TimerIntervalMs() const
{
    // The delay is in seconds: 5 gives 5000 ms. With no positive delay, or when the proxy may not
    // be set, the timer fires after 100 ms.
    return m_args.AllowSetProxy && m_args.ConnectionDelay > 0 ? m_args.ConnectionDelay * 1000 : 100;
}

std::string TPathLoaderConnectionModel::ProxyForLoader() const
{
    // Empty tells the loader that the system proxy is not overridden, even if the user typed the
    // same address by hand.
    return ServerText == m_systemProxy ? std::string() : ServerText;
}

std::vector<TProxyImportItem> TPathLoaderConnectionModel::ProxyImportItems() const
{
    std::vector<TProxyImportItem> items;
    for (int tag : {bcFirefox, bcOpera, bcChrome, bcSafari, bcInternetExplorer}) {
        TProxyImportItem item;
        item.Tag = tag;
        // Tag 0 stands for the system proxy and is visible with every browser; another tag shows
        // only for the browser in use and offers the default proxy.
        item.Visible = tag == 0 || tag == m_browserCode;
        item.Caption = tag == 0 ? m_systemProxy : m_defaultProxy;
        if (item.Caption.empty()) {
            // Only the caption gets this wording; ImportProxy copies the proxy value itself, which
            // is then empty.
            item.Caption = "без прокси";
        }
        items.push_back(item);
    }
    return items;
}

void TPathLoaderConnectionModel::ImportProxy(int tag)
{
    ServerText = tag == 0 ? m_systemProxy : m_defaultProxy;
}

TPathLoaderConnectionModel::TAttempt TPathLoaderConnectionModel::BeginAttempt()
{
    m_menuList.clear();
    m_pathList.clear();
    m_errorMessage.clear();
    m_errorCode = 0;
    m_inProcess = true;
    m_answered = false;
    TAttempt attempt;
    // A new id also makes any attempt still running stale, so its late report cannot overwrite the
    // new one's result.
    attempt.Id = ++m_attemptId;
    attempt.Input.PathLoaderURL = JoinLines(m_pathLoaderURL);
    attempt.Input.Proxy = ProxyForLoader();
    attempt.Input.ProxyUserName = UserText;
    attempt.Input.ProxyPassword = PasswordText;
    attempt.Input.SoftwareID = m_args.SoftwareID;
    attempt.Input.MenuID = m_args.MenuID;
    return attempt;
}

bool TPathLoaderConnectionModel::OnAnswer(
    std::uint64_t id, const std::string& menuList, const std::string& pathList)
{
    // False tells the caller to ignore the report: the attempt was replaced, abandoned or has
    // already reported.
    if (!m_inProcess || id != m_attemptId) {
        return false;
    }
    m_inProcess = false;
    m_menuList = menuList;
    m_pathList = pathList;
    m_answered = true;
    return true;
}

bool TPathLoaderConnectionModel::OnFailure(std::uint64_t id, const std::string& message, int code)
{
    if (!m_inProcess || id != m_attemptId) {
        return false;
    }
    m_inProcess = false;
    m_errorCode = code;
    m_errorMessage.clear();
    // Code 407 turns "text" into "(407) text"; zero and negative codes get no prefix.
    if (code > 0) {
        // Appended piece by piece, as GCC 12 warns (-Wrestrict) about a literal-first addition.
        m_errorMessage.append(1, '(').append(std::to_string(code)).append(") ");
    }
    m_errorMessage += message;
    SetShowMode(2);
    return true;
}

void TPathLoaderConnectionModel::Abort()
{
    // Abandoning comes first, so a late failure cannot replace the aborted status with the advice.
    Abandon();
    SetShowMode(1);
}

void TPathLoaderConnectionModel::Abandon()
{
    if (m_inProcess) {
        // If attempt 3 is abandoned the counter becomes 4 and the next attempt gets 5, so a report
        // with id 3 never matches again.
        ++m_attemptId; // whatever the abandoned attempt reports later is stale
        m_inProcess = false;
    }
}

bool TPathLoaderConnectionModel::Finish(bool modalOk, std::string& AProxy,
    std::string& AProxyUserName, std::string& AProxyPassword, std::string& menuList,
    std::string& pathList, std::string& AErrorMessage) const
{
    // Confirming the window is not enough without an accepted answer. On success AErrorMessage is
    // left untouched; otherwise it is the only output written, and it is empty unless the failure
    // advice is showing, which tells a cancel from an error.
    if (modalOk && m_answered) {
        menuList = m_menuList;
        pathList = m_pathList;
        AProxy = ProxyForLoader();
        AProxyUserName = UserText;
        AProxyPassword = PasswordText;
        return true;
    }
    AErrorMessage = m_showMode == 2 ? m_errorMessage : std::string();
    return false;
}

std::string TPathLoaderConnectionModel::LinkToOpen(
    const std::string& link, const std::string& nowText, const std::string& appName) const
{
    // Other links are returned unchanged. The scheme is compared without regard to case, and a
    // link shorter than seven characters simply fails to match.
    if (AsciiLower(link.substr(0, 7)) != "mailto:") {
        return link;
    }
    std::string report
        = "?subject=PathLoader Error&Body=Error message: " + m_errorMessage + "%0D%0A";
    report += "Time = " + nowText + "%0D%0A";
    report += "Application = " + appName + "%0D%0A";
    report += "Title = " + m_args.Caption + "%0D%0A";
    report += "ID = " + m_args.SoftwareID;
    if (!m_args.MenuID.empty()) {
        report += " : " + m_args.MenuID;
    }
    report += "%0D%0A";
    for (size_t i = 0; i < m_pathLoaderURL.size(); ++i) {
        report += "URL[" + std::to_string(i) + "] = " + m_pathLoaderURL[i] + "%0D%0A";
    }
    // Line breaks were written already encoded, so only spaces are replaced, and only in the
    // report, not in the link before it.
    return link + ReplaceAll(report, " ", "%20");
}

int TPathLoaderConnectionModel::CentredTop(
    int currentTop, int oldHeight, int newHeight, int workTop, int workBottom)
{
    // Half of the growth goes above the window, keeping its centre: top 300 growing from 200 to
    // 300 high moves to 250. With a work area ending at 500 it moves on to 200. The bottom limit
    // is applied last, so it prevails when the window is taller than the work area.
    int top = currentTop - (newHeight - oldHeight) / 2;
    if (top < workTop) {
        top = workTop;
    }
    if (top + newHeight > workBottom) {
        top = workBottom - newHeight;
    }
    return top;
}

} // namespace quillor
