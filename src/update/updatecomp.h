#pragma once
// The update component: compares the program's version with the update service, asks the user,
// and hands over to the separate updater program; also fetches the current security package.

#include "update/update_srv.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillor {

enum TLanguage { en, ru };

enum class TMsgIcon { miNone, miError, miQuestion };
enum class TMsgButtons { mbOk, mbYesNo };
enum TMsgResult { mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

// What the version check needs.
struct TUpdateCheckInput {
    std::string SoftwareID;
    std::string Version;
    std::string URL; // the service's base address
    std::string Proxy;
    std::string ProxyUserName;
    std::string ProxyPassword;
};

// The version check's outcome as the splash returns it: the service's code and text, or 1 and
// the failure's text.
struct TUpdateCheckResult {
    int ErrCode = 0;
    std::string ErrMsg;
};

// The failure text of the update worker for an HTTP transport failure.
std::string UpdateThreadErrorText(int code, const std::string& message);
// The body of the worker: one CheckVersionNew call; never throws.
TUpdateCheckResult RunUpdateCheck(const TUpdateCheckInput& input);

// The version check on a worker thread of its own; the input is fetched on the main thread when
// the thread starts and exactly one report follows on the main thread (queued).
class TUpdateThread {
public:
    using TGetDataFromForm = std::function<TUpdateCheckInput()>;
    // ErrMsg in the 8-bit code page.
    using TSendDataToForm = std::function<void(const std::string& ErrMsg, int ErrCode)>;
    using TSendErrorToForm = std::function<void(const std::string& ErrorMessage)>;
    static void Create(TGetDataFromForm AGetDataFromForm, TSendDataToForm ASendDataToForm,
        TSendErrorToForm ASendErrorToForm);
};

// Message boxes and the splash (Qt windows, or the headless stand-ins).
class IUpdateUI {
public:
    virtual ~IUpdateUI() = default;
    // System-modal message box; returns the button pressed.
    virtual int MessageBox(
        const std::string& text, const std::string& title, TMsgIcon icon, TMsgButtons buttons)
        = 0;
    // The version check behind the waiting window; returns only when it has ended.
    virtual TUpdateCheckResult ShowUpdateSplash(const TUpdateCheckInput& input) = 0;
};

// Without windows: message boxes go to standard error and a question is answered No; the check
// runs on a thread of its own while the main thread keeps serving (failing with code 1 when the
// program stops first).
class THeadlessUpdateUI final : public IUpdateUI {
public:
    int MessageBox(const std::string& text, const std::string& title, TMsgIcon icon,
        TMsgButtons buttons) override;
    TUpdateCheckResult ShowUpdateSplash(const TUpdateCheckInput& input) override;
};

// Converts a service text to the 8-bit code page and back, as the worker's report does.
std::string ThroughAnsi(const std::string& text);

// Starts a program detached from us with an argument vector (no shell). False when it could not
// be started.
bool StartDetachedProgram(const std::string& program, const std::vector<std::string>& args);

class TUpdateComp {
public:
    TUpdateComp();

    // Settings.
    std::string SoftwareID;
    std::string ServerPath;
    std::string ProxyServer;
    std::string ProxyUser;
    std::string ProxyPass;
    TLanguage Language = en;

    // State filled while working.
    std::string FModuleName;
    std::string FCurVersion;
    std::string FActVersion;
    int FProxyPort = 0;
    std::string FInitialDir;
    std::string FDownloadURL;

    int Execute();
    int PrepareFiles(const std::string& strAppPath);
    std::string GetLastSSLPackage(double AControlDate);
    std::string GetIniPath(const std::string& strAppPath);
    std::string GetUserAppDir();
    std::string GetUserDocDir();
    bool IsZarvelTrader(const std::string& strAppPath);

    // The per-user folder of a program: <app data>/Zarvel/<name>.
    std::string ProgramUserDir(const std::string& programName) const;
    // Where Execute looks for the updater, and the arguments it gives it (after Execute's steps).
    std::string UpdaterPath() const;
    std::vector<std::string> UpdaterArguments() const;

    // Seams: the windows, reading the version information, starting the updater.
    void SetUI(IUpdateUI* ui) { m_ui = ui; }
    std::function<bool(const std::string& key, std::string& value)> VersionReader;
    std::function<bool(const std::string& program, const std::vector<std::string>& args)>
        ProgramStarter;
    // The executable's path (the folder that plays the executable's folder, and its file name).
    std::function<std::string()> AppPath;

private:
    IUpdateSrv& GetIUpdateSrv(const std::string& serverPath, const std::string& AProxy,
        const std::string& proxyUser, const std::string& proxyPass);
    void ReadVersionInfo();

    IUpdateUI* m_ui;
    std::optional<IUpdateSrv> m_dmUpdate; // the shared SOAP client
};

// File suffix of programs on this platform ("" here, ".exe" on Windows).
constexpr const char* kExecutableSuffix = "";

} // namespace quillor
