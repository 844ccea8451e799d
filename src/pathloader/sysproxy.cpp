#include "pathloader/sysproxy.h"

#include "common/files.h"
#include "common/folders.h"
#include "common/ini.h"
#include "common/spawn.h"
#include "common/text.h"
#include "common/user_folders.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quillor {

namespace {

std::string ReadFile(const fs::path& path)
{
    return ReadWholeFile(path).value_or(std::string());
}

// A gsettings value without its quotes: 'manual' -> manual.
std::string UnquoteGVariant(std::string value)
{
    value = Trim(value);
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"')
        && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

std::string AsciiLower(std::string s)
{
    for (char& ch : s) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return s;
}

// The words of an Exec line (double quotes group, as the desktop entry format has it).
std::vector<std::string> ExecWords(const std::string& command)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool inWord = false;
    for (const char c : command) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (c == ' ' && !quoted) {
            if (inWord) {
                words.push_back(word);
            }
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

// Program path from the Exec line of a desktop entry's main group: the first word after an "env"
// with its variable settings (as snap entries have it), resolved in PATH.
std::string ProgramFromDesktopEntry(const std::string& desktopId)
{
    std::vector<fs::path> dirs;
    dirs.push_back(LocalAppDataDir());
    std::string dataDirs = std::getenv("XDG_DATA_DIRS") != nullptr ? std::getenv("XDG_DATA_DIRS")
                                                                   : "/usr/local/share:/usr/share";
    std::stringstream ss(dataDirs);
    for (std::string d; std::getline(ss, d, ':');) {
        if (!d.empty()) {
            dirs.emplace_back(d);
        }
    }
    for (const fs::path& dir : dirs) {
        const fs::path entry = dir / "applications" / desktopId;
        std::error_code ec;
        if (!fs::is_regular_file(entry, ec)) {
            continue;
        }
        std::istringstream in(ReadFile(entry));
        bool mainGroup = false;
        for (std::string line; std::getline(in, line);) {
            line = Trim(line);
            if (StartsWith(line, "[")) {
                mainGroup = line == "[Desktop Entry]";
                continue;
            }
            if (!mainGroup || !StartsWith(line, "Exec=")) {
                continue;
            }
            const std::vector<std::string> words = ExecWords(Trim(line.substr(5)));
            std::size_t first = 0;
            if (first < words.size() && fs::path(words[first]).filename() == "env") {
                ++first;
                while (first < words.size() && words[first].find('=') != std::string::npos) {
                    ++first;
                }
            }
            const std::string program = first < words.size() ? words[first] : std::string();
            if (program.empty()) {
                return {};
            }
            if (program.find('/') != std::string::npos) {
                return program;
            }
            const fs::path found = FindOnPath(program);
            return found.empty() ? program : found.string();
        }
    }
    return {};
}

} // namespace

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
    return FullPath ? path.string() : path.stem().string();
}

std::string GetAppDataFolder()
{
    return XdgBaseDir("XDG_CONFIG_HOME", ".config").string();
}

std::string GetTempFileNameWithExt(const std::string& ext)
{
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string pattern = (dir / "TMPXXXXXX").string();
        const int fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            return {};
        }
        close(fd);
        const std::string name = pattern + ext;
        // The unique stem is reserved only while we check that the final name is free.
        const bool free = !fs::exists(name, ec);
        unlink(pattern.c_str());
        if (free) {
            return name;
        }
    }
    return {};
}

std::string FindAssociatedProgram(const std::string& AFileName)
{
    const std::string mime = Trim(RunAndCapture({"xdg-mime", "query", "filetype", AFileName}));
    if (mime.empty()) {
        return {};
    }
    const std::string desktopId = Trim(RunAndCapture({"xdg-mime", "query", "default", mime}));
    if (desktopId.empty()) {
        return {};
    }
    return ProgramFromDesktopEntry(desktopId);
}

std::string GetDefaultBrowserDesktopId()
{
    // Asked as desktop programs ask; the type of an empty ".htm" file would be "inode/x-empty"
    // or "text/plain", whose handler is rarely the browser.
    std::string answer = Trim(RunAndCapture({"xdg-settings", "get", "default-web-browser"}));
    if (answer.empty()) {
        answer = Trim(RunAndCapture({"xdg-mime", "query", "default", "x-scheme-handler/http"}));
    }
    // One entry name; an answer listing several starts with the preferred one.
    const auto end = answer.find_first_of(";\n");
    return Trim(answer.substr(0, end));
}

std::string GetDefaultBrowserPath()
{
    const std::string id = GetDefaultBrowserDesktopId();
    return id.empty() ? std::string() : ProgramFromDesktopEntry(id);
}

int BrowserCodeFromPath(const std::string& path)
{
    const std::string name = AsciiLower(fs::path(path).filename().string());
    static const char* const kNeedles[] = {"iexplore", "firefox", "opera", "chrome", "safari"};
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
    const int code = BrowserCodeFromPath(id.empty() ? std::string() : ProgramFromDesktopEntry(id));
    // A flatpak entry starts "flatpak", a missing entry nothing: the entry's name still tells.
    return code == bcOther && !id.empty() ? BrowserCodeFromPath(id) : code;
}

std::string ProxyFromUrl(const std::string& url)
{
    std::string s = Trim(url);
    if (const auto scheme = s.find("://"); scheme != std::string::npos) {
        s = s.substr(scheme + 3);
    }
    if (const auto at = s.rfind('@'); at != std::string::npos) {
        s = s.substr(at + 1);
    }
    if (const auto slash = s.find('/'); slash != std::string::npos) {
        s = s.substr(0, slash);
    }
    return s;
}

std::string GetDesktopProxy()
{
    // GNOME and the desktops that share its settings.
    if (UnquoteGVariant(RunAndCapture({"gsettings", "get", "org.gnome.system.proxy", "mode"}))
        == "manual") {
        const std::string host = UnquoteGVariant(
            RunAndCapture({"gsettings", "get", "org.gnome.system.proxy.http", "host"}));
        const std::string port
            = Trim(RunAndCapture({"gsettings", "get", "org.gnome.system.proxy.http", "port"}));
        if (!host.empty()) {
            return port.empty() || port == "0" ? host : host + ":" + port;
        }
    }
    // KDE: ProxyType 1 is a manual proxy; the address is "http://host:port" or "host port".
    const TIniFile kde(fs::path(GetAppDataFolder()) / "kioslaverc");
    if (kde.ReadInteger("Proxy Settings", "ProxyType", 0) == 1) {
        std::string value = kde.ReadString("Proxy Settings", "httpProxy", "");
        if (const auto blank = value.find(' '); blank != std::string::npos) {
            value = value.substr(0, blank) + ":" + Trim(value.substr(blank + 1));
        }
        return ProxyFromUrl(value);
    }
    return {};
}

std::string GetSystemProxy()
{
    if (std::string desktop = GetDesktopProxy(); !desktop.empty()) {
        return desktop;
    }
    for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            return ProxyFromUrl(value);
        }
    }
    return {};
}

std::string GetOperaProxy()
{
    std::vector<fs::path> candidates {UserHomeDir() / ".opera" / "operaprefs.ini"};
    if (const std::string browser = GetDefaultBrowserPath(); !browser.empty()) {
        const fs::path dir = fs::path(browser).parent_path();
        candidates.push_back(dir / "operaprefs.ini");
        candidates.push_back(dir / "profile" / "operaprefs.ini");
    }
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
    auto valueOf = [&](const std::string& key) -> std::optional<std::string> {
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
        std::erase(value, '"');
        return Trim(value);
    };
    const auto host = valueOf("network.proxy.http");
    if (!host) {
        return {};
    }
    const auto port = valueOf("network.proxy.http_port");
    return port && !port->empty() ? *host + ":" + *port : *host;
}

namespace {

std::vector<fs::path> FirefoxFolders()
{
    const fs::path home = UserHomeDir();
    const fs::path classic = home / ".mozilla" / "firefox";
    const fs::path snap = home / "snap" / "firefox" / "common" / ".mozilla" / "firefox";
    const fs::path flatpak = home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox";
    // A folder an earlier install left behind may sit beside the one in use: the install the
    // desktop opens comes first.
    const std::string id = AsciiLower(GetDefaultBrowserDesktopId());
    if (StartsWith(id, "firefox_")
        || StartsWith(id.empty() ? std::string() : ProgramFromDesktopEntry(id), "/snap/")) {
        return {snap, classic, flatpak};
    }
    if (StartsWith(id, "org.mozilla.firefox")) {
        return {flatpak, classic, snap};
    }
    return {classic, snap, flatpak};
}

} // namespace

std::string GetFirefoxProxy()
{
    fs::path folder;
    std::error_code ec;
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
    if (profiles.ReadInteger("Profile0", "IsRelative", 0) > 0) {
        profile = folder / profile;
    }
    const fs::path prefs = profile / "prefs.js";
    if (!fs::exists(prefs, ec)) {
        return {};
    }
    return FirefoxProxyFromPrefs(ReadFile(prefs));
}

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
