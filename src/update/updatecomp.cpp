#include "update/updatecomp.h"

#include "common/files.h"

#include "common/folders.h"
#include "common/mainthread.h"
#include "common/modal.h"
#include "common/private_files.h"
#include "common/spawn.h"
#include "common/text.h"
#include "common/version.h"
#include "pathloader/http_error_text.h"
#include "pathloader/pathloader.h"
#include "pathloader/sysproxy.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

namespace fs = std::filesystem;

namespace quillor {

namespace {

THeadlessUpdateUI& HeadlessUI()
{
    static THeadlessUpdateUI ui;
    return ui;
}

int IntegerOr0(const std::string& text)
{
    int value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(begin, end, value);
    return ec == std::errc {} && ptr == end && begin != end ? value : 0;
}

std::string WithSuffix(const std::string& name)
{
    return name + kExecutableSuffix;
}

// One CheckVersionNew call. True with the service's code and text as it sent them, or false with
// the failure's text.
bool CallCheckVersionNew(const TUpdateCheckInput& input, TUpdateCheckResult& result)
{
    try {
        IUpdateSrv service(
            UpdateSrvTransport(input.URL, input.Proxy, input.ProxyUserName, input.ProxyPassword));
        service.CheckVersionNew(input.SoftwareID, input.Version, result.ErrMsg, result.ErrCode);
        return true;
    } catch (const ESOAPHTTPException& e) {
        result.ErrMsg = UpdateThreadErrorText(e.StatusCode, e.what());
    } catch (const std::exception& e) {
        result.ErrMsg = e.what();
    }
    return false;
}

} // namespace

std::string UpdateThreadErrorText(int code, const std::string& message)
{
    return HttpErrorText(code, message, {"Некорректный запрос", "Некорректный шлюз", false});
}

std::string ThroughAnsi(const std::string& text)
{
    return AnsiToUtf8(Utf8ToAnsi(text));
}

TUpdateCheckResult RunUpdateCheck(const TUpdateCheckInput& input)
{
    TUpdateCheckResult result;
    if (CallCheckVersionNew(input, result)) {
        result.ErrMsg = ThroughAnsi(result.ErrMsg);
    } else {
        result.ErrCode = 1;
    }
    return result;
}

void TUpdateThread::Create(TGetDataFromForm AGetDataFromForm, TSendDataToForm ASendDataToForm,
    TSendErrorToForm ASendErrorToForm)
{
    std::thread([get = std::move(AGetDataFromForm), sendData = std::move(ASendDataToForm),
                    sendError = std::move(ASendErrorToForm)]() {
        TUpdateCheckInput input;
        try {
            TMainThread::Call([&] { input = get(); });
        } catch (const std::exception& e) {
            TMainThread::Post([sendError, message = std::string(e.what())] { sendError(message); });
            return;
        }
        TUpdateCheckResult result;
        if (CallCheckVersionNew(input, result)) {
            TMainThread::Post([sendData, message = Utf8ToAnsi(result.ErrMsg),
                                  code = result.ErrCode] { sendData(message, code); });
        } else {
            TMainThread::Post([sendError, message = result.ErrMsg] { sendError(message); });
        }
    }).detach();
}

int THeadlessUpdateUI::MessageBox(
    const std::string& text, const std::string& title, TMsgIcon, TMsgButtons buttons)
{
    std::cerr << title << ": " << text << (buttons == TMsgButtons::mbYesNo ? " -> Нет" : "")
              << std::endl;
    return buttons == TMsgButtons::mbYesNo ? mrNo : mrOk;
}

TUpdateCheckResult THeadlessUpdateUI::ShowUpdateSplash(const TUpdateCheckInput& input)
{
    // The main thread keeps serving while the service answers, as it does behind the splash.
    const auto result
        = RunBesideMainLoop<TUpdateCheckResult>([input] { return RunUpdateCheck(input); });
    return result ? *result : TUpdateCheckResult {1, kStoppingMessage};
}

bool StartDetachedProgram(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv {program};
    argv.insert(argv.end(), args.begin(), args.end());
    TSpawnOptions options;
    options.NewSession = true; // the updater outlives us and our terminal
    pid_t pid = 0;
    return SpawnProgram(argv, options, pid);
}

TUpdateComp::TUpdateComp()
    : VersionReader(&GetVersionInfoValue)
    , ProgramStarter(&StartDetachedProgram)
    , AppPath([] { return (ExecutableDir() / ExecutableName()).string(); })
    , m_ui(&HeadlessUI())
{
}

void TUpdateComp::ReadVersionInfo()
{
    FCurVersion.clear();
    FModuleName.clear();
    std::string value;
    if (VersionReader("FileVersion", value)) {
        FCurVersion = value;
        value.clear();
        VersionReader("InternalName", value);
        FModuleName = value;
    }
    FInitialDir = PathFromUtf8(AppPath()).parent_path().string() + "/";
}

IUpdateSrv& TUpdateComp::GetIUpdateSrv(const std::string& serverPath, const std::string& AProxy,
    const std::string& proxyUser, const std::string& proxyPass)
{
    m_dmUpdate.emplace(UpdateSrvTransport(serverPath, AProxy, proxyUser, proxyPass));
    return *m_dmUpdate;
}

int TUpdateComp::Execute()
{
    ReadVersionInfo();
    const std::pair<const char*, const std::string*> required[]
        = {{"InternalName", &FModuleName}, {"CurVersion", &FCurVersion},
            {"SoftwareID", &SoftwareID}, {"InitialDir", &FInitialDir}, {"ServerPath", &ServerPath}};
    for (const auto& [name, value] : required) {
        if (value->empty()) {
            m_ui->MessageBox(std::string("Не задан параметр \"") + name + "\"", FModuleName,
                TMsgIcon::miNone, TMsgButtons::mbOk);
            return 2;
        }
    }

    TUpdateCheckResult check;
    try {
        GetIUpdateSrv(ServerPath, ProxyServer, ProxyUser, ProxyPass);
        check = m_ui->ShowUpdateSplash(
            {SoftwareID, FCurVersion, ServerPath, ProxyServer, ProxyUser, ProxyPass});
    } catch (const std::exception& e) {
        m_ui->MessageBox(std::string("В процессе проверки версии произошла ошибка: ") + e.what(),
            FModuleName, TMsgIcon::miNone, TMsgButtons::mbOk);
        m_dmUpdate.reset();
        return 2;
    }
    FActVersion = check.ErrMsg;

    if (check.ErrCode == 1) {
        m_ui->MessageBox(check.ErrMsg, FModuleName, TMsgIcon::miError, TMsgButtons::mbOk);
        return 2;
    }
    if (check.ErrCode != 2) {
        return 0;
    }
    if (m_ui->MessageBox("Версия программы устарела. Обновить программу?", FModuleName,
            TMsgIcon::miQuestion, TMsgButtons::mbYesNo)
        != mrYes) {
        return 2;
    }

    std::string errMsg = check.ErrMsg;
    int errCode = check.ErrCode;
    FDownloadURL = GetIUpdateSrv(ServerPath, ProxyServer, ProxyUser, ProxyPass)
                       .GetDownloadLinkNew(SoftwareID, errMsg, errCode);
    if (errCode != 0) {
        throw std::runtime_error(errMsg);
    }

    if (const auto colon = ProxyServer.find(':'); colon != std::string::npos) {
        FProxyPort = IntegerOr0(ProxyServer.substr(colon + 1));
        ProxyServer = ProxyServer.substr(0, colon);
    } else {
        FProxyPort = IntegerOr0(ProxyServer);
        ProxyServer.clear();
    }
    // An empty value still holds its place for the updater: it gets a single blank.
    for (std::string* value : {&ProxyServer, &ProxyUser, &ProxyPass}) {
        if (value->empty()) {
            *value = " ";
        }
    }

    const std::string updater = UpdaterPath();
    std::error_code ec;
    if (!fs::exists(updater, ec)) {
        m_ui->MessageBox(
            "Невозможно найти файл: " + updater, FModuleName, TMsgIcon::miError, TMsgButtons::mbOk);
        return 2;
    }
    if (!ProgramStarter(updater, UpdaterArguments())) {
        throw std::runtime_error("Не удалось запустить программу обновления: " + updater);
    }
    return 1;
}

std::string TUpdateComp::UpdaterPath() const
{
    return ProgramUserDir(FModuleName) + "/" + WithSuffix("Updrax");
}

std::vector<std::string> TUpdateComp::UpdaterArguments() const
{
    return {FModuleName, FCurVersion, FActVersion, ProxyServer, std::to_string(FProxyPort),
        ProxyUser, ProxyPass, FInitialDir, FDownloadURL, Language == ru ? "ru" : "en"};
}

std::string TUpdateComp::ProgramUserDir(const std::string& programName) const
{
    return (PathFromUtf8(GetAppDataFolder()) / "Zarvel" / PathFromUtf8(programName)).string();
}

bool TUpdateComp::IsZarvelTrader(const std::string& strAppPath)
{
    std::error_code ec;
    return fs::exists(PathFromUtf8(strAppPath).replace_extension(".loc"), ec);
}

int TUpdateComp::PrepareFiles(const std::string& strAppPath)
{
    if (IsZarvelTrader(strAppPath)) {
        return 0;
    }
    const fs::path app = PathFromUtf8(strAppPath);
    const fs::path userDir = PathFromUtf8(ProgramUserDir(app.stem().string()));
    std::error_code ec;
    // The updater is started from here: no one else may put another one in its place.
    CreatePrivateFolders(userDir, ec);
    fs::copy_file(app.parent_path() / WithSuffix("_Updrax"), userDir / WithSuffix("Updrax"),
        fs::copy_options::overwrite_existing, ec);
    return 0;
}

std::string TUpdateComp::GetLastSSLPackage(double AControlDate)
{
    const TSoapTransportSettings transport
        = GetIUpdateSrv(ServerPath, ProxyServer, ProxyUser, ProxyPass).Transport();
    // Without a window in front, the main thread keeps serving while the service answers.
    const auto package = RunBesideMainLoop<std::string>([transport, AControlDate] {
        std::string errMsg;
        int errCode = 0;
        return IUpdateSrv(transport).GetLastSSLPackage(AControlDate, errMsg, errCode);
    });
    if (!package) {
        throw std::runtime_error(kStoppingMessage);
    }
    return *package;
}

std::string TUpdateComp::GetIniPath(const std::string& strAppPath)
{
    const fs::path app = PathFromUtf8(strAppPath);
    if (IsZarvelTrader(strAppPath)) {
        return fs::path(app).replace_extension(".ini").string();
    }
    return ProgramUserDir(app.stem().string()) + "/" + app.stem().string() + ".ini";
}

std::string TUpdateComp::GetUserAppDir()
{
    return GetAppDataFolder();
}

std::string TUpdateComp::GetUserDocDir()
{
    return GetUserDocumentsFolder();
}

} // namespace quillor
