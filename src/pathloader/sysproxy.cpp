// The platform-free half of the proxy and browser helpers; what asks the desktop or the shell is
// in sysproxy_linux.cpp and sysproxy_windows.cpp.
#include "pathloader/sysproxy.h"

#include "common/files.h"
#include "common/folders.h"
#include "common/ini.h"
#include "common/spawn.h"
#include "common/text.h"
#include "pathloader/sysproxy_platform.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace quillor {

namespace {

// Changes only A to Z, whatever the locale, so UTF-8 bytes pass through and the length stays the
// same. FirefoxProxyFromPrefs relies on that to use one offset in both texts.
std::string AsciiLower(std::string s)
{
    for (char& ch : s) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return s;
}

} // namespace

// A non-zero exit code discards the output, so callers get the same empty string from a failed
// helper as from one that printed nothing.
std::string RunAndCapture(const std::vector<std::string>& args)
{
    // A helper that hangs must not hang the dialog: a few seconds of silence end it.
    TRunOptions options;
    options.WithStderr = false;
    options.SilenceLimit = std::chrono::seconds(5);
    options.MaxOutput = 1 << 20;
    TProgramResult result = RunProgram(args, options);
    return result.ExitCode == 0 ? std::move(result.Output) : std::string();
}

std::string GetAppModuleName(bool FullPath)
{
    const fs::path path = ExecutablePath();
    // The short form drops the folder and the last extension: "quillor.exe" gives "quillor".
    return FullPath ? path.string() : path.stem().string();
}

std::string GetDefaultBrowserPath()
{
    const std::string id = GetDefaultBrowserDesktopId();
    return id.empty() ? std::string() : BrowserEntryProgram(id);
}

int BrowserCodeFromPath(const std::string& path)
{
    // Only the file name is searched, so a folder called "opera" does not count.
    const std::string name = AsciiLower(PathFromUtf8(path).filename().string());
    static const char* const kNeedles[] = {"iexplore", "firefox", "opera", "chrome", "safari"};
    // The index is the returned code, so the order of kNeedles must stay in step with the browser
    // constants: "google-chrome-stable" contains "chrome" and gives 3. An empty path matches
    // nothing and gives bcOther.
    for (int code = 0; code < 5; ++code) {
        if (name.find(kNeedles[code]) != std::string::npos) {
            return code;
        }
    }
    return bcOther;
}

int DetectDefaultBrowser()
{
    const std::string id = GetDefaultBrowserDesktopId();
    const int code = BrowserCodeFromPath(id.empty() ? std::string() : BrowserEntryProgram(id));
    // A flatpak entry starts "flatpak", a missing entry nothing: the entry's name still tells.
    return code == bcOther && !id.empty() ? BrowserCodeFromPath(id) : code;
}

std::string ProxyFromUrl(const std::string& url)
{
    std::string s = Trim(url);
    if (const auto scheme = s.find("://"); scheme != std::string::npos) {
        s = s.substr(scheme + 3);
    }
    // The search runs from the right, so an "@" inside the password is removed along with the
    // login.
    if (const auto at = s.rfind('@'); at != std::string::npos) {
        s = s.substr(at + 1);
    }
    if (const auto slash = s.find('/'); slash != std::string::npos) {
        s = s.substr(0, slash);
    }
    return s;
}

// An "http=" entry wins wherever it stands; otherwise the first entry without a scheme is used,
// and entries for other schemes are ignored. "https=b:2;http=a:1" gives "a:1", and "c:3;d:4" gives
// "c:3".
std::string ProxyFromProxyList(const std::string& list)
{
    std::string fallback;
    std::string entry;
    std::istringstream entries(list);
    // Entries are separated by semicolons or blanks.
    while (entries >> entry) {
        std::istringstream parts(entry);
        for (std::string part; std::getline(parts, part, ';');) {
            // Two semicolons in a row produce an empty part, which must not be taken for an entry.
            if (part.empty()) {
                continue;
            }
            const auto equals = part.find('=');
            if (equals == std::string::npos) {
                if (fallback.empty()) {
                    fallback = ProxyFromUrl(part);
                }
            } else if (AsciiLower(part.substr(0, equals)) == "http") {
                return ProxyFromUrl(part.substr(equals + 1));
            }
        }
    }
    return fallback;
}

std::string GetSystemProxy()
{
    if (std::string desktop = GetDesktopProxy(); !desktop.empty()) {
        return desktop;
    }
    // The lower-case name is tried first, and a variable that is set but empty counts as unset.
    for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            return ProxyFromUrl(value);
        }
    }
    return {};
}

std::string GetOperaProxy()
{
    std::vector<fs::path> candidates {OperaUserPrefsFile()};
    if (const std::string browser = GetDefaultBrowserPath(); !browser.empty()) {
        const fs::path dir = PathFromUtf8(browser).parent_path();
        candidates.push_back(dir / "operaprefs.ini");
        candidates.push_back(dir / "profile" / "operaprefs.ini");
    }
    // The first file that exists decides. If its proxy is switched off the answer is empty, and
    // the later candidates are not read.
    for (const fs::path& file : candidates) {
        std::error_code ec;
        if (!fs::exists(file, ec)) {
            continue;
        }
        const TIniFile ini(file);
        if (ini.ReadInteger("Proxy", "Use HTTP", 0) > 0) {
            return ini.ReadString("Proxy", "HTTP server", "");
        }
        return {};
    }
    return {};
}

std::string FirefoxProxyFromPrefs(const std::string& text)
{
    const std::string lower = AsciiLower(text);
    bool manual = false;
    std::istringstream lines(lower);
    for (std::string line; std::getline(lines, line);) {
        // getline leaves the carriage return of a Windows line ending in place, and the exact
        // comparison below would then fail.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line == "user_pref(\"network.proxy.type\", 1);") {
            manual = true;
            break;
        }
    }
    if (!manual) {
        return {};
    }
    // The key is searched in the lower-case copy but the value is cut from the original text, so
    // the host keeps its spelling.
    auto valueOf = [&](const std::string& key) -> std::optional<std::string> {
        // The closing quote and comma are part of the needle; without them "network.proxy.http"
        // would also match "network.proxy.http_port".
        const std::string needle = "user_pref(\"" + key + "\",";
        const auto pos = lower.find(needle);
        if (pos == std::string::npos) {
            return std::nullopt;
        }
        const auto start = pos + needle.size();
        auto end = lower.find(");", start);
        if (end == std::string::npos) {
            end = lower.size();
        }
        std::string value = text.substr(start, end - start);
        // What was cut still has a leading blank and perhaps quotes: ' "Proxy1"' becomes "Proxy1",
        // while a bare number such as 3128 only loses the blank.
        std::erase(value, '"');
        return Trim(value);
    };
    const auto host = valueOf("network.proxy.http");
    if (!host) {
        return {};
    }
    const auto port = valueOf("network.proxy.http_port");
    // Without a port the host is returned alone, with no trailing colon.
    return port && !port->empty() ? *host + ":" + *port : *host;
}

std::string GetFirefoxProxy()
{
    fs::path folder;
    std::error_code ec;
    // The first folder that holds a profiles.ini is used, and only its Profile0 section is read.
    for (const fs::path& candidate : FirefoxFolders()) {
        if (fs::exists(candidate / "profiles.ini", ec)) {
            folder = candidate;
            break;
        }
    }
    if (folder.empty()) {
        return {};
    }
    const TIniFile profiles(folder / "profiles.ini");
    fs::path profile = profiles.ReadString("Profile0", "Path", "");
    // A relative path is meant from the folder of profiles.ini; otherwise it is used as it stands.
    if (profiles.ReadInteger("Profile0", "IsRelative", 0) > 0) {
        profile = folder / profile;
    }
    const fs::path prefs = profile / "prefs.js";
    if (!fs::exists(prefs, ec)) {
        return {};
    }
    return FirefoxProxyFromPrefs(ReadWholeFile(prefs).value_or(std::string()));
}

// Only Firefox and Opera have their own settings read; other browsers get the system proxy. An
// empty answer from those two is returned as it is, without asking the system.
std::string GetDefaultBrowserProxy()
{
    switch (DetectDefaultBrowser()) {
    case bcFirefox:
        return GetFirefoxProxy();
    case bcOpera:
        return GetOperaProxy();
    default:
        return GetSystemProxy();
    }
}

} // namespace quillor
