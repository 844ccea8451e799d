// The desktop's side of the proxy and browser helpers: XDG desktop entries and xdg-mime,
// xdg-settings, gsettings and KDE's kioslaverc, the XDG user folders.
#include "pathloader/sysproxy.h"

#include "common/files.h"
#include "common/folders.h"
#include "common/ini.h"
#include "common/spawn.h"
#include "common/text.h"
#include "common/user_folders.h"
#include "pathloader/sysproxy_platform.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quillor {

namespace {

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

} // namespace

// Program path from the Exec line of a desktop entry's main group: the first word after an "env"
// with its variable settings (as snap entries have it), resolved in PATH.
std::string BrowserEntryProgram(const std::string& desktopId)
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
        std::istringstream in(ReadWholeFile(entry).value_or(std::string()));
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

std::vector<fs::path> FirefoxFolders()
{
    const fs::path home = UserHomeDir();
    const fs::path classic = home / ".mozilla" / "firefox";
    const fs::path snap = home / "snap" / "firefox" / "common" / ".mozilla" / "firefox";
    const fs::path flatpak = home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox";
    // A folder an earlier install left behind may sit beside the one in use: the install the
    // desktop opens comes first.
    const std::string id = ToLowerUtf8(GetDefaultBrowserDesktopId());
    if (StartsWith(id, "firefox_")
        || StartsWith(id.empty() ? std::string() : BrowserEntryProgram(id), "/snap/")) {
        return {snap, classic, flatpak};
    }
    if (StartsWith(id, "org.mozilla.firefox")) {
        return {flatpak, classic, snap};
    }
    return {classic, snap, flatpak};
}

fs::path OperaUserPrefsFile()
{
    return UserHomeDir() / ".opera" / "operaprefs.ini";
}

std::string GetAppDataFolder()
{
    return XdgBaseDir("XDG_CONFIG_HOME", ".config").string();
}

std::string GetUserDocumentsFolder()
{
    if (const std::string dir = Trim(RunAndCapture({"xdg-user-dir", "DOCUMENTS"})); !dir.empty()) {
        return dir;
    }
    const char* home = std::getenv("HOME");
    return (fs::path(home != nullptr ? home : "") / "Documents").string();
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
    return BrowserEntryProgram(desktopId);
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

} // namespace quillor
