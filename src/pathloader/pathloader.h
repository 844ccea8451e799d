#pragma once
// The address loader: asks the address service for the menu of connections and their service
// paths, trying the known endpoints one after another on a worker thread while the connection
// dialog waits, and keeps its settings in the program's .ini file.

#include "pathloader/soap.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillor {

enum TPathLoaderURLType { plDefault = 0, plLocal = 1, plCustom = 2 };

constexpr const char* kPathLoaderNamespace = "urn:uPathLoaderIntf-IPathLoaderSrv";
constexpr const char* kPathLoaderEndpointPath = "/scripts/PathLoaderSrv.dll";
constexpr const char* kPathLoaderSoapSuffix = "/soap/IPathLoaderSrv";

// Splits a line at ";" with the double quote as quote character: a quoted item may hold ";",
// unquoted items also end at blanks, a ";" at the very end adds an empty last item.
std::vector<std::string> SplitDelimited(
    const std::string& text, char delimiter = ';', char quote = '"');
// Splits text into lines at CR LF, CR or LF; a final line break adds no empty line.
std::vector<std::string> SplitLines(const std::string& text);
std::string JoinLines(const std::vector<std::string>& lines); // CR LF after every line
// Every LF becomes CR LF.
std::string LFToCRLF(const std::string& text);

// The text shown for a failed HTTP transport, from its status code and message.
std::string TranslateHTTPError(int code, const std::string& message);

// IPathLoaderSrv over SOAP.
class IPathLoaderSrv {
public:
    explicit IPathLoaderSrv(TSoapTransportSettings transport)
        : m_client {std::move(transport)}
    {
    }
    bool GetDllPathAndMenu(const std::string& SoftwareID, const std::string& MenuID,
        std::string& Menu, std::string& Paths, std::string& Msg);

private:
    TSoapClient m_client;
};

// The failure of a wait that the program's stop cut short.
constexpr const char* kStoppingMessage = "программа завершает работу";

// What one connection attempt needs, and what it reports.
struct TPathLoaderAttemptInput {
    std::string PathLoaderURL; // endpoint lines
    std::string Proxy;
    std::string ProxyUserName;
    std::string ProxyPassword;
    std::string SoftwareID;
    std::string MenuID;
};

struct TPathLoaderAttemptResult {
    bool Success = false;
    std::string Menu;
    std::string Paths;
    std::string ErrorMessage; // the failure's message (translated for HTTP failures)
    int ErrorCode = 0; // HTTP status, Internet error code, -1 for a refusal
};

// Time-outs of the address-service transport (tests shorten them): per connection, for a stalled
// answer, and for a whole attempt, however many endpoints it tries and however slowly they answer.
struct TPathLoaderTimeouts {
    std::chrono::seconds connect {30};
    std::chrono::seconds Stall {60};
    std::chrono::milliseconds Attempt {std::chrono::minutes(2)};
};
void SetPathLoaderTimeouts(TPathLoaderTimeouts timeouts);

// The body of one attempt: every endpoint in order until one answers; blocking.
TPathLoaderAttemptResult RunPathLoaderAttempt(const TPathLoaderAttemptInput& input);

// One connection attempt on a worker thread of its own. The input is fetched on the main thread
// when the thread starts; exactly one report follows on the main thread (queued). The thread
// frees itself; its owner recognises stale reports itself.
class TPathLoaderThread {
public:
    using TGetDataFromPLComponent = std::function<TPathLoaderAttemptInput()>;
    using TSendDataToPLComponent
        = std::function<void(const std::string& MenuList, const std::string& PathList)>;
    using TSendErrorToPLComponent
        = std::function<void(const std::string& ErrorMessage, int ErrorCode)>;

    static void Create(TGetDataFromPLComponent AGetDataFromComponent,
        TSendDataToPLComponent ASendDataToComponent, TSendErrorToPLComponent ASendErrorToComponent);
};

// What the loader hands to the connection dialog.
struct TPathLoaderConnectionArgs {
    std::string Caption;
    std::string PathLoaderURL; // endpoint lines separated by CR LF
    int ConnectionDelay = 3;
    bool AllowSetProxy = true;
    std::string SoftwareID;
    std::string MenuID;
    std::string SupportMail;
};

// The two dialogs of the loader (Qt windows, or the headless stand-ins).
class IPathLoaderDialogs {
public:
    virtual ~IPathLoaderDialogs() = default;
    // True when an attempt succeeded: MenuList and PathList hold the answer and the three proxy
    // values what the user left. False when the user aborted or closed the dialog; ErrorMessage
    // holds the error shown at that moment, or is empty.
    virtual bool ShowPathLoaderConnection(const TPathLoaderConnectionArgs& args,
        std::string& AProxy, std::string& AProxyUserName, std::string& AProxyPassword,
        std::string& menuList, std::string& pathList, std::string& AErrorMessage)
        = 0;
    // The 0-based index of the chosen caption, or -1 when the dialog was closed.
    virtual int ShowPathLoaderMenu(const std::string& caption, const std::string& captions) = 0;
};

// Without windows: the attempt runs at once, on a thread of its own while the main thread keeps
// serving (it is abandoned, with kStoppingMessage, when the program stops first); the dialog is
// "closed" in the state the attempt left it (success or error); the choice dialog is closed
// without a choice.
class THeadlessPathLoaderDialogs final : public IPathLoaderDialogs {
public:
    bool ShowPathLoaderConnection(const TPathLoaderConnectionArgs& args, std::string& AProxy,
        std::string& AProxyUserName, std::string& AProxyPassword, std::string& menuList,
        std::string& pathList, std::string& AErrorMessage) override;
    int ShowPathLoaderMenu(const std::string& caption, const std::string& captions) override;
};

class TPathLoader {
public:
    TPathLoader();

    // Settings.
    std::string Caption;
    int ConnectionDelay = 3;
    bool AllowSetProxy = true;
    std::string SoftwareID;
    std::string MenuID;
    TPathLoaderURLType PathLoaderURLType = plDefault;
    std::vector<std::string> PathLoaderURL;
    std::string Proxy;
    std::string ProxyUserName;
    std::string ProxyPassword;
    // Hosts of the default endpoints and of the local endpoint (none built in: an operator sets
    // them), and the support address.
    std::vector<std::string> DefaultHosts;
    std::string LocalHost;
    std::string SupportMail;

    // Results of the last successful Execute.
    std::string MenuCaption;
    std::vector<std::string> Paths;
    std::string BasePath;
    std::string ErrorMessage;

    // The dialogs used by Execute (not owned; the headless ones by default).
    void SetDialogs(IPathLoaderDialogs* dialogs) { m_dialogs = dialogs; }

    std::vector<std::string> DefaultPathLoaderURL() const;
    std::string LocalPathLoaderURL() const;
    // The endpoint lines Execute uses for the current type.
    std::vector<std::string> EndpointLines() const;
    // Whether any address-service endpoint is configured; without one nothing can be asked.
    bool HasEndpoints() const;

    bool Execute();

private:
    IPathLoaderDialogs* m_dialogs;
};

// The .ini beside the executable: its full path with the extension replaced by ".ini"; for an
// installed program (its folder not writable) the user's settings file in the config folder.
std::filesystem::path PathLoaderIniPath();
void LoadPathLoaderSettings(
    TPathLoader& loader, const std::filesystem::path& iniPath = PathLoaderIniPath());
void SavePathLoaderSettings(
    const TPathLoader& loader, const std::filesystem::path& iniPath = PathLoaderIniPath());

} // namespace quillor
