// The shell's side of the proxy and browser helpers on Windows: the user's Internet settings
// (WinHTTP), file and URL associations, the known folders.
#include "pathloader/sysproxy.h"

#include "common/shell_folders_windows.h"
#include "common/wide_text_windows.h"
#include "pathloader/sysproxy_platform.h"

#include <filesystem>
#include <windows.h>

#include <shlwapi.h>
#include <winhttp.h>

namespace fs = std::filesystem;

namespace quillor {

namespace {

// The strings WinHttpGetIEProxyConfigForCurrentUser hands over, freed with GlobalFree.
struct TIeProxyConfig {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG Config {};
    TIeProxyConfig() = default;
    ~TIeProxyConfig()
    {
        for (LPWSTR text : {Config.lpszAutoConfigUrl, Config.lpszProxy, Config.lpszProxyBypass}) {
            if (text != nullptr) {
                GlobalFree(text);
            }
        }
    }
    TIeProxyConfig(const TIeProxyConfig&) = delete;
    TIeProxyConfig& operator=(const TIeProxyConfig&) = delete;
};

// One string of an association (a file extension, a protocol or a programmatic identifier), or
// empty when the shell has none.
std::string AssociationString(ASSOCF flags, ASSOCSTR what, const std::wstring& key)
{
    std::wstring buffer(32768, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    if (AssocQueryStringW(flags | ASSOCF_NOTRUNCATE | ASSOCF_INIT_IGNOREUNKNOWN, what, key.c_str(),
            L"open", buffer.data(), &size)
        != S_OK) {
        return {};
    }
    buffer.resize(wcsnlen(buffer.c_str(), buffer.size()));
    return Utf8FromWide(buffer);
}

fs::path RoamingAppData()
{
    return KnownFolder(FOLDERID_RoamingAppData);
}

} // namespace

std::string BrowserEntryProgram(const std::string& entry)
{
    return AssociationString(ASSOCF_NONE, ASSOCSTR_EXECUTABLE, WideFromUtf8(entry));
}

std::vector<fs::path> FirefoxFolders()
{
    const fs::path roaming = RoamingAppData();
    if (roaming.empty()) {
        return {};
    }
    return {roaming / "Mozilla" / "Firefox"};
}

fs::path OperaUserPrefsFile()
{
    const fs::path roaming = RoamingAppData();
    return roaming.empty() ? fs::path() : roaming / "Opera" / "Opera" / "operaprefs.ini";
}

std::string GetAppDataFolder()
{
    return Utf8FromWide(RoamingAppData().wstring());
}

std::string GetUserDocumentsFolder()
{
    return Utf8FromWide(KnownFolder(FOLDERID_Documents).wstring());
}

std::string GetTempFileNameWithExt(const std::string& ext)
{
    wchar_t dir[MAX_PATH + 1] {};
    if (GetTempPathW(MAX_PATH + 1, dir) == 0) {
        return {};
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The system makes the file "TMPxxxx.tmp"; its stem, reserved by it, takes the extension.
        wchar_t made[MAX_PATH + 1] {};
        if (GetTempFileNameW(dir, L"TMP", 0, made) == 0) {
            return {};
        }
        const fs::path reserved(made);
        fs::path name = reserved;
        name.replace_extension(WideFromUtf8(ext));
        std::error_code ec;
        // The unique stem is reserved only while we check that the final name is free.
        const bool free = !fs::exists(name, ec);
        DeleteFileW(reserved.c_str());
        if (free) {
            return Utf8FromWide(name.wstring());
        }
    }
    return {};
}

std::string FindAssociatedProgram(const std::string& AFileName)
{
    const std::wstring extension = fs::path(WideFromUtf8(AFileName)).extension().wstring();
    return extension.empty() ? std::string()
                             : AssociationString(ASSOCF_NONE, ASSOCSTR_EXECUTABLE, extension);
}

std::string GetDefaultBrowserDesktopId()
{
    // The user's choice for http links, as the shell keeps it; else the protocol's own class.
    wchar_t progId[256] {};
    DWORD size = sizeof progId;
    if (RegGetValueW(HKEY_CURRENT_USER,
            L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice",
            L"ProgId", RRF_RT_REG_SZ, nullptr, progId, &size)
            == ERROR_SUCCESS
        && progId[0] != L'\0') {
        return Utf8FromWide(progId);
    }
    return AssociationString(ASSOCF_IS_PROTOCOL, ASSOCSTR_EXECUTABLE, L"http").empty()
        ? std::string()
        : std::string("http");
}

std::string GetDesktopProxy()
{
    TIeProxyConfig ie;
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie.Config) || ie.Config.lpszProxy == nullptr) {
        return {};
    }
    return ProxyFromProxyList(Utf8FromWide(ie.Config.lpszProxy));
}

} // namespace quillor
