/*
 * Fetches the menu of connections and their paths from the address service and keeps the loader's
 * settings. Execute joins the configured endpoints into lines and hands them to a dialog; the
 * attempt behind it, RunPathLoaderAttempt, asks one endpoint after another over SOAP. The menu and
 * path texts that come back are matched by line index to give the final paths. An attempt blocks,
 * so it belongs on a worker thread, while input and reports cross to the main thread through
 * TMainThread. The only state shared between threads here is the set of time-outs, kept under a
 * mutex. Settings must be loaded before Execute, and the proxy values it may change are written
 * back by SavePathLoaderSettings.
 */
#include "pathloader/pathloader.h"

#include "common/files.h"
#include "common/folders.h"
#include "common/ini.h"
#include "common/mainthread.h"
#include "common/modal.h"
#include "common/private_files.h"
#include "common/text.h"
#include "common/user_folders.h"
#include "pathloader/connection_model.h"
#include "pathloader/http_error_text.h"
#include "pathloader/protect.h"
#include "pathloader/sysproxy.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace quillor {

namespace {

// Guards g_timeouts, which attempts read on worker threads while SetPathLoaderTimeouts may write
// it from another.
std::mutex g_timeoutMutex;
TPathLoaderTimeouts g_timeouts;

// The instance is built on first use and lives until the program exits, so every TPathLoader can
// point to it without owning it.
THeadlessPathLoaderDialogs& HeadlessDialogs()
{
    static THeadlessPathLoaderDialogs dialogs;
    return dialogs;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text; otherwise replacing "\n" with "\r\n" would find
    // its own "\n" again and never end. For the same reason the searched text must not be empty.
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

bool IsBlankChar(char ch)
{
    // Bytes of multi-byte UTF-8 characters are never blank: they are negative where char is signed
    // and above the space where it is not.
    return ch >= 1 && ch <= ' ';
}

} // namespace

// Each pass reads one item, then skips blanks and at most one delimiter, so blanks alone also
// separate items. For example, a b;"c;d"; gives "a", "b", "c;d" and an empty last item, and a;;b
// gives an empty item in the middle.
std::vector<std::string> SplitDelimited(const std::string& text, char delimiter, char quote)
{
    std::vector<std::string> items;
    size_t p = 0;
    const size_t n = text.size();
    while (p < n && IsBlankChar(text[p])) {
        ++p;
    }
    while (p < n) {
        std::string item;
        if (text[p] == quote) {
            // Quoted item: a doubled quote stands for one quote; it ends at the closing quote.
            ++p;
            while (p < n) {
                if (text[p] == quote) {
                    if (p + 1 < n && text[p + 1] == quote) {
                        item += quote;
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                item += text[p++];
            }
        } else {
            const size_t start = p;
            while (p < n && !IsBlankChar(text[p]) && text[p] != delimiter && text[p] != '\0') {
                ++p;
            }
            item = text.substr(start, p - start);
        }
        items.push_back(item);
        while (p < n && IsBlankChar(text[p])) {
            ++p;
        }
        if (p < n && text[p] == delimiter) {
            // The outer loop ends once the last character is consumed, so the empty item after a
            // closing delimiter has to be added here.
            if (p + 1 == n) {
                items.emplace_back();
            }
            do {
                ++p;
            } while (p < n && IsBlankChar(text[p]));
        }
    }
    return items;
}

// Empty lines in the middle are kept, because callers match lines by index: "a\r\n\r\nb" gives
// "a", "" and "b".
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < text.size()) {
        const size_t end = text.find_first_of("\r\n", p);
        if (end == std::string::npos) {
            lines.push_back(text.substr(p));
            break;
        }
        lines.push_back(text.substr(p, end - p));
        p = end + 1;
        // A CR LF pair is one break; without this step its LF would produce an extra empty line.
        if (text[end] == '\r' && p < text.size() && text[p] == '\n') {
            ++p;
        }
    }
    return lines;
}

// SplitLines restores the same list as long as no line itself holds a CR or LF.
std::string JoinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// Meant for text with bare LF breaks: an existing CR LF would become CR CR LF, which SplitLines
// reads as two breaks.
std::string LFToCRLF(const std::string& text)
{
    return ReplaceAll(text, "\n", "\r\n");
}

std::string TranslateHTTPError(int code, const std::string& message)
{
    return HttpErrorText(code, message, {"Плохой запрос", "Плохой шлюз", true});
}

// The outputs are filled on a refusal too, since Msg then carries the reason. A false result is
// the service's own answer; RunPathLoaderAttempt handles transport failures as exceptions.
bool IPathLoaderSrv::GetDllPathAndMenu(const std::string& SoftwareID, const std::string& MenuID,
    std::string& Menu, std::string& Paths, std::string& Msg)
{
    const TSoapResponse answer = m_client.Call(kPathLoaderNamespace, "GetDllPathAndMenu",
        {{"SoftwareID", TSoapType::stString, SoftwareID}, {"MenuID", TSoapType::stString, MenuID}});
    Menu = answer.Text("Menu");
    Paths = answer.Text("Paths");
    Msg = answer.Text("Msg");
    return answer.Boolean("return", false);
}

// Affects attempts that start later; a running one works on its own copy.
void SetPathLoaderTimeouts(TPathLoaderTimeouts timeouts)
{
    std::lock_guard lock(g_timeoutMutex);
    g_timeouts = timeouts;
}

// The first endpoint that grants the request ends the loop. A refusal or a failure moves on to the
// next line, and its message replaces the previous one, so the user sees the message of the last
// endpoint.
TPathLoaderAttemptResult RunPathLoaderAttempt(const TPathLoaderAttemptInput& input)
{
    TPathLoaderTimeouts timeouts;
    {
        // The values are copied so that the lock is not held during the network calls.
        std::lock_guard lock(g_timeoutMutex);
        timeouts = g_timeouts;
    }
    TSoapTransportSettings transport;
    transport.Proxy = input.Proxy;
    transport.ProxyUserName = input.ProxyUserName;
    transport.ProxyPassword = input.ProxyPassword;
    transport.ConnectTimeout = timeouts.connect;
    transport.StallTimeout = timeouts.Stall;

    TPathLoaderAttemptResult result;
    // Survives only when no line holds an endpoint, because every outcome below replaces it.
    result.ErrorMessage = "Не задан ни один адрес сервиса адресов";
    const auto deadline = std::chrono::steady_clock::now() + timeouts.Attempt;
    for (const std::string& line : SplitLines(input.PathLoaderURL)) {
        const std::string endpoint = Trim(line);
        if (endpoint.empty()) {
            continue;
        }
        transport.Url = endpoint + kPathLoaderSoapSuffix;
        // The endpoints share the attempt's time: the last ones get what the first left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // With the default two minutes, a first endpoint that fails after 30 seconds leaves 90
        // seconds for the second. When nothing is left, the time-out replaces the earlier error
        // and names the endpoint that could no longer be asked.
        if (left.count() <= 0) {
            result.ErrorCode = inet::kErrorTimeout;
            result.ErrorMessage = TranslateHTTPError(inet::kErrorTimeout,
                inet::ErrorText(inet::kErrorTimeout) + " - URL:" + transport.Url);
            break;
        }
        transport.TotalTimeout = left;
        IPathLoaderSrv service(transport);
        std::string menu;
        std::string paths;
        std::string msg;
        try {
            if (service.GetDllPathAndMenu(input.SoftwareID, input.MenuID, menu, paths, msg)) {
                result.Success = true;
                result.Menu = menu;
                result.Paths = paths;
                result.ErrorMessage.clear();
                return result;
            }
            // The value -1 marks a refusal: the service was reached, so the connection model shows
            // the proxy fields disabled for it.
            result.ErrorCode = -1;
            result.ErrorMessage = msg;
        } catch (const ESOAPHTTPException& e) {
            result.ErrorCode = e.StatusCode;
            result.ErrorMessage = TranslateHTTPError(e.StatusCode, e.what());
        } catch (const std::exception& e) {
            // Failures other than HTTP ones keep their own text and are not translated.
            result.ErrorMessage = e.what();
        }
    }
    return result;
}

// The callbacks are moved into the detached thread and copied into the queued reports, so whatever
// they refer to must stay valid until the report has run, or they must check for that themselves.
void TPathLoaderThread::Create(TGetDataFromPLComponent AGetDataFromComponent,
    TSendDataToPLComponent ASendDataToComponent, TSendErrorToPLComponent ASendErrorToComponent)
{
    std::thread([get = std::move(AGetDataFromComponent), sendData = std::move(ASendDataToComponent),
                    sendError = std::move(ASendErrorToComponent)]() {
        TPathLoaderAttemptInput input;
        try {
            // The input is read on the main thread, where the dialog's fields live; the worker has
            // to wait for it because the lambda fills a local variable by reference.
            TMainThread::Call([&] { input = get(); });
        } catch (const std::exception& e) {
            // Without input there is no attempt, and this failure is the one report. Code 0 says
            // that no HTTP status is involved.
            TMainThread::Post(
                [sendError, message = std::string(e.what())] { sendError(message, 0); });
            return;
        }
        const TPathLoaderAttemptResult result = RunPathLoaderAttempt(input);
        if (result.Success) {
            // The result is captured by value because the worker may be gone by the time the main
            // thread runs the report.
            TMainThread::Post([sendData, result] { sendData(result.Menu, result.Paths); });
        } else {
            TMainThread::Post(
                [sendError, result] { sendError(result.ErrorMessage, result.ErrorCode); });
        }
    }).detach();
}

bool THeadlessPathLoaderDialogs::ShowPathLoaderConnection(const TPathLoaderConnectionArgs& args,
    std::string& AProxy, std::string& AProxyUserName, std::string& AProxyPassword,
    std::string& menuList, std::string& pathList, std::string& AErrorMessage)
{
    TPathLoaderConnectionModel model;
    model.Init(
        args, AProxy, AProxyUserName, AProxyPassword, GetSystemProxy(), GetSystemProxy(), bcOther);
    // The attempt gets its own copy of the input, since it can outlive this call when the wait is
    // abandoned.
    const auto attempt = model.BeginAttempt();
    // The attempt may take minutes: the main thread keeps serving meanwhile, as it does behind
    // the connection dialog.
    const auto outcome = RunBesideMainLoop<TPathLoaderAttemptResult>(
        [input = attempt.Input] { return RunPathLoaderAttempt(input); });
    // No outcome means that the wait was cut short by the program's stop; the proxy values and
    // both lists are then left as the caller passed them.
    if (!outcome) {
        AErrorMessage = kStoppingMessage;
        return false;
    }
    const TPathLoaderAttemptResult& result = *outcome;
    if (result.Success) {
        model.OnAnswer(attempt.Id, result.Menu, result.Paths);
    } else {
        model.OnFailure(attempt.Id, result.ErrorMessage, result.ErrorCode);
    }
    // Answered stands in for the OK that would close a real dialog, so the model applies the same
    // rules to both.
    return model.Finish(model.Answered(), AProxy, AProxyUserName, AProxyPassword, menuList,
        pathList, AErrorMessage);
}

// Execute asks for a choice only when the menu has two or more entries, so without windows a
// single connection still works, while a longer menu ends as if the user had closed the dialog.
int THeadlessPathLoaderDialogs::ShowPathLoaderMenu(const std::string&, const std::string&)
{
    return -1;
}

TPathLoader::TPathLoader()
    : SupportMail("support@zarvel.by")
    , m_dialogs(&HeadlessDialogs())
{
    PathLoaderURL = DefaultPathLoaderURL();
}

// Built anew on each call, so hosts loaded from the settings later are included. The SOAP suffix
// is added only when an endpoint is asked.
std::vector<std::string> TPathLoader::DefaultPathLoaderURL() const
{
    std::vector<std::string> urls;
    for (const std::string& host : DefaultHosts) {
        urls.push_back("http://" + host + kPathLoaderEndpointPath);
    }
    return urls;
}

// Without a host the result is empty rather than a URL with no host, which lets HasEndpoints and
// the attempt skip it.
std::string TPathLoader::LocalPathLoaderURL() const
{
    return LocalHost.empty() ? std::string() : "http://" + LocalHost + kPathLoaderEndpointPath;
}

std::vector<std::string> TPathLoader::EndpointLines() const
{
    switch (PathLoaderURLType) {
    case plLocal:
        return {LocalPathLoaderURL()};
    case plCustom: {
        // One non-empty line is enough to use the whole custom list, empty lines included; a list
        // without any falls back to the default hosts.
        for (const std::string& line : PathLoaderURL) {
            if (!line.empty()) {
                return PathLoaderURL;
            }
        }
        return DefaultPathLoaderURL();
    }
    case plDefault:
        break;
    }
    return DefaultPathLoaderURL();
}

// Trims and skips lines just as RunPathLoaderAttempt does, so true means that at least one
// endpoint would be tried.
bool TPathLoader::HasEndpoints() const
{
    for (const std::string& line : EndpointLines()) {
        if (!Trim(line).empty()) {
            return true;
        }
    }
    return false;
}

// Earlier results are cleared first, so after a failure the caller never sees paths from a
// previous run. False with an empty ErrorMessage means that nothing was chosen or the dialog was
// closed without an error.
bool TPathLoader::Execute()
{
    Paths.clear();
    MenuCaption.clear();
    BasePath.clear();
    ErrorMessage.clear();

    TPathLoaderConnectionArgs args;
    args.Caption = Caption;
    args.PathLoaderURL = JoinLines(EndpointLines());
    args.ConnectionDelay = ConnectionDelay;
    args.AllowSetProxy = AllowSetProxy;
    args.SoftwareID = SoftwareID;
    args.MenuID = MenuID;
    args.SupportMail = SupportMail;
    std::string menuList;
    std::string pathList;
    std::string error;
    // The proxy members are passed by reference, so what the user typed in the dialog lands in the
    // loader directly.
    if (!m_dialogs->ShowPathLoaderConnection(
            args, Proxy, ProxyUserName, ProxyPassword, menuList, pathList, error)) {
        ErrorMessage = error;
        return false;
    }
    const std::vector<std::string> menu = SplitLines(LFToCRLF(menuList));
    // Index 0 stands when the menu has one entry, which is taken without asking.
    int choice = 0;
    if (menu.size() >= 2) {
        choice = m_dialogs->ShowPathLoaderMenu(Caption, JoinLines(menu));
    }
    // Catches both a closed choice dialog (-1) and an empty menu, where even index 0 is out of
    // range.
    if (choice < 0 || choice >= static_cast<int>(menu.size())) {
        return false;
    }
    // Path line i belongs to menu line i, and tabs separate the addresses within it. With the
    // paths "a\tb\nc", choice 0 gives Paths "a" and "b" with BasePath "a", and choice 1 gives "c".
    const std::vector<std::string> pathLines = SplitLines(LFToCRLF(pathList));
    std::vector<std::string> paths;
    // An answer with fewer path lines than menu entries leaves the list empty and is reported
    // below.
    if (choice < static_cast<int>(pathLines.size())) {
        paths = SplitLines(ReplaceAll(pathLines[static_cast<size_t>(choice)], "\t", "\r\n"));
    }
    if (paths.empty()) {
        // The service named the connection but gave no addresses for it: nothing usable.
        ErrorMessage = "сервис адресов не вернул адреса для подключения \""
            + menu[static_cast<size_t>(choice)] + "\"";
        return false;
    }
    MenuCaption = menu[static_cast<size_t>(choice)];
    Paths = paths;
    BasePath = Paths.front();
    return true;
}

std::filesystem::path PathLoaderIniPath()
{
    // An installed program cannot write beside itself: its loader settings live with the user's.
    if (!ExecutableDirWritable()) {
        return UserConfigDir() / kUserSettingsFile;
    }
    // The stem drops the old extension, so "app.bin" becomes "app.ini" and a name without an
    // extension simply gains one.
    std::filesystem::path file = PathFromUtf8(ExecutableName()).stem();
    file += ".ini";
    return ExecutableDir() / file;
}

// Most missing values become fixed defaults, but the hosts, the local host and the support address
// keep what the loader already holds when the file gives nothing for them.
void LoadPathLoaderSettings(TPathLoader& loader, const std::filesystem::path& iniPath)
{
    const TIniFile ini(iniPath);
    loader.MenuID = ini.ReadString("PathLoader", "MenuID", "");
    loader.AllowSetProxy = ini.ReadBool("PathLoader", "AllowSetProxy", true);
    const int type = ini.ReadInteger("PathLoader", "PathLoaderURLType", 0);
    // Any number other than 1 or 2 means the default endpoints.
    loader.PathLoaderURLType = type == 1 ? plLocal : type == 2 ? plCustom : plDefault;
    if (loader.PathLoaderURLType == plCustom) {
        loader.PathLoaderURL = SplitDelimited(ini.ReadString("PathLoader", "PathLoaderURL", ""));
    }
    // Where the address service lives (no built-in hosts: an operator names them) and whom users
    // write to.
    if (const std::string hosts = ini.ReadString("PathLoader", "DefaultHosts", "");
        !hosts.empty()) {
        loader.DefaultHosts = SplitDelimited(hosts);
    }
    if (const std::string local = ini.ReadString("PathLoader", "LocalHost", ""); !local.empty()) {
        loader.LocalHost = local;
    }
    if (const std::string mail = ini.ReadString("PathLoader", "SupportMail", ""); !mail.empty()) {
        loader.SupportMail = mail;
    }
    loader.Proxy = ini.ReadString("Proxy", "ProxyServer", "");
    loader.ProxyUserName = ini.ReadString("Proxy", "ProxyUser", "");
    const std::string stored = ini.ReadString("Proxy", "ProxyPassword", "");
    // A value that does not unprotect was stored in the clear; it is protected on the next save.
    const auto clear = stored.empty() ? std::nullopt : UnprotectForUser(stored);
    loader.ProxyPassword = clear ? *clear : stored;
}

// Writes only the three proxy values, and only when the user was allowed to edit them; the other
// settings are read but never written here.
void SavePathLoaderSettings(const TPathLoader& loader, const std::filesystem::path& iniPath)
{
    if (!loader.AllowSetProxy) {
        return;
    }
    try {
        std::error_code ec;
        CreatePrivateFolders(iniPath.parent_path(), ec); // the user's config folder may be new
        TIniFile ini(iniPath);
        ini.WriteString("Proxy", "ProxyServer", loader.Proxy);
        ini.WriteString("Proxy", "ProxyUser", loader.ProxyUserName);
        // An empty password is stored as empty text, which needs no key. If ProtectForUser throws,
        // Save is not reached.
        ini.WriteString("Proxy", "ProxyPassword",
            loader.ProxyPassword.empty() ? "" : ProtectForUser(loader.ProxyPassword));
        ini.Save();
    } catch (const std::exception&) {
        // Settings that cannot be written are not worth failing the check over.
    }
}

} // namespace quillor
