#include "pathloader/connection_model.h"

#include <algorithm>

namespace quillor {

namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

std::string asciiLower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
        [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; });
    return s;
}

} // namespace

void TPathLoaderConnectionModel::Init(const TPathLoaderConnectionArgs& AArgs,
    const std::string& AProxy, const std::string& AProxyUserName, const std::string& AProxyPassword,
    const std::string& ASystemProxy, const std::string& ADefaultProxy, int ABrowserCode)
{
    m_args = AArgs;
    m_pathLoaderURL = SplitLines(AArgs.PathLoaderURL);
    m_systemProxy = ASystemProxy;
    m_defaultProxy = ADefaultProxy;
    m_browserCode = ABrowserCode;
    ServerText = AProxy.empty() ? m_systemProxy : AProxy;
    UserText = AProxyUserName;
    PasswordText = AProxyPassword;
    SetShowMode(0);
}

void TPathLoaderConnectionModel::SetShowMode(int AMode)
{
    m_showMode = AMode;
    switch (AMode) {
    case 0:
        m_statusMessage = "Идет соединение с Zarvel";
        break;
    case 1:
        m_statusMessage = "Соединение прервано пользователем";
        break;
    default:
        BuildAdvice();
        m_statusMessage
            = m_errorCode == -1 ? "Ошибка обработки запроса на подключение" : "Ошибка соединения";
        break;
    }
}

int TPathLoaderConnectionModel::ClientHeight() const
{
    int height = AlwaysVisiblePartHeight;
    if (m_showMode == 2) {
        height += TipsHeight;
    }
    if (ProxyVisible()) {
        height += ProxyHeight;
    }
    return height;
}

void TPathLoaderConnectionModel::BuildAdvice()
{
    m_advice.clear();
    m_advice.push_back({"Ошибка:", 7});
    m_advice.push_back({m_errorMessage, 0});
    m_advice.push_back({"", 0});
    m_advice.push_back({"Рекомендации по устранению:", 27});
    std::vector<std::string> lines;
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
    const std::string url = m_pathLoaderURL.empty() ? std::string() : m_pathLoaderURL.front();
    for (std::string& line : lines) {
        line = replaceAll(line, "%URL%", url);
        line = replaceAll(line, "%MAIL%", "mailto:" + m_args.SupportMail);
        m_advice.push_back({line, 0});
    }
}

int TPathLoaderConnectionModel::TimerIntervalMs() const
{
    return m_args.AllowSetProxy && m_args.ConnectionDelay > 0 ? m_args.ConnectionDelay * 1000 : 100;
}

std::string TPathLoaderConnectionModel::ProxyForLoader() const
{
    return ServerText == m_systemProxy ? std::string() : ServerText;
}

std::vector<TProxyImportItem> TPathLoaderConnectionModel::ProxyImportItems() const
{
    std::vector<TProxyImportItem> items;
    for (int tag : {bcFirefox, bcOpera, bcChrome, bcSafari, bcInternetExplorer}) {
        TProxyImportItem item;
        item.tag = tag;
        item.visible = tag == 0 || tag == m_browserCode;
        item.caption = tag == 0 ? m_systemProxy : m_defaultProxy;
        if (item.caption.empty()) {
            item.caption = "без прокси";
        }
        items.push_back(item);
    }
    return items;
}

void TPathLoaderConnectionModel::ImportProxy(int ATag)
{
    ServerText = ATag == 0 ? m_systemProxy : m_defaultProxy;
}

TPathLoaderConnectionModel::Attempt TPathLoaderConnectionModel::BeginAttempt()
{
    m_menuList.clear();
    m_pathList.clear();
    m_errorMessage.clear();
    m_errorCode = 0;
    m_inProcess = true;
    m_answered = false;
    Attempt attempt;
    attempt.id = ++m_attemptId;
    attempt.input.PathLoaderURL = JoinLines(m_pathLoaderURL);
    attempt.input.Proxy = ProxyForLoader();
    attempt.input.ProxyUserName = UserText;
    attempt.input.ProxyPassword = PasswordText;
    attempt.input.SoftwareID = m_args.SoftwareID;
    attempt.input.MenuID = m_args.MenuID;
    return attempt;
}

bool TPathLoaderConnectionModel::OnAnswer(
    std::uint64_t AId, const std::string& AMenuList, const std::string& APathList)
{
    if (!m_inProcess || AId != m_attemptId) {
        return false;
    }
    m_inProcess = false;
    m_menuList = AMenuList;
    m_pathList = APathList;
    m_answered = true;
    return true;
}

bool TPathLoaderConnectionModel::OnFailure(
    std::uint64_t AId, const std::string& AMessage, int ACode)
{
    if (!m_inProcess || AId != m_attemptId) {
        return false;
    }
    m_inProcess = false;
    m_errorCode = ACode;
    m_errorMessage.clear();
    if (ACode > 0) {
        // Appended piece by piece, as GCC 12 warns (-Wrestrict) about a literal-first addition.
        m_errorMessage.append(1, '(').append(std::to_string(ACode)).append(") ");
    }
    m_errorMessage += AMessage;
    SetShowMode(2);
    return true;
}

void TPathLoaderConnectionModel::Abort()
{
    Abandon();
    SetShowMode(1);
}

void TPathLoaderConnectionModel::Abandon()
{
    if (m_inProcess) {
        ++m_attemptId; // whatever the abandoned attempt reports later is stale
        m_inProcess = false;
    }
}

bool TPathLoaderConnectionModel::Finish(bool AModalOk, std::string& AProxy,
    std::string& AProxyUserName, std::string& AProxyPassword, std::string& AMenuList,
    std::string& APathList, std::string& AErrorMessage) const
{
    if (AModalOk && m_answered) {
        AMenuList = m_menuList;
        APathList = m_pathList;
        AProxy = ProxyForLoader();
        AProxyUserName = UserText;
        AProxyPassword = PasswordText;
        return true;
    }
    AErrorMessage = m_showMode == 2 ? m_errorMessage : std::string();
    return false;
}

std::string TPathLoaderConnectionModel::LinkToOpen(
    const std::string& ALink, const std::string& ANowText, const std::string& AAppName) const
{
    if (asciiLower(ALink.substr(0, 7)) != "mailto:") {
        return ALink;
    }
    std::string report
        = "?subject=PathLoader Error&Body=Error message: " + m_errorMessage + "%0D%0A";
    report += "Time = " + ANowText + "%0D%0A";
    report += "Application = " + AAppName + "%0D%0A";
    report += "Title = " + m_args.Caption + "%0D%0A";
    report += "ID = " + m_args.SoftwareID;
    if (!m_args.MenuID.empty()) {
        report += " : " + m_args.MenuID;
    }
    report += "%0D%0A";
    for (size_t i = 0; i < m_pathLoaderURL.size(); ++i) {
        report += "URL[" + std::to_string(i) + "] = " + m_pathLoaderURL[i] + "%0D%0A";
    }
    return ALink + replaceAll(report, " ", "%20");
}

int TPathLoaderConnectionModel::CentredTop(
    int ATop, int AOldHeight, int ANewHeight, int AWorkTop, int AWorkBottom)
{
    int top = ATop - (ANewHeight - AOldHeight) / 2;
    if (top < AWorkTop) {
        top = AWorkTop;
    }
    if (top + ANewHeight > AWorkBottom) {
        top = AWorkBottom - ANewHeight;
    }
    return top;
}

} // namespace quillor
