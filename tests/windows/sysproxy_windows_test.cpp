// The shell's side of the proxy and browser helpers: the user's Internet settings as WinHTTP
// reads them, the http handler the user chose, temporary file names. The registry values a test
// writes are put back as they were.
#include "pathloader/sysproxy.h"

#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>
#include <windows.h>

using namespace quillor;

namespace {

namespace fs = std::filesystem;

// One registry value, restored (or removed again) when the object ends.
class TSavedRegistryValue {
public:
    TSavedRegistryValue(HKEY root, std::wstring key, std::wstring name)
        : m_root(root)
        , m_key(std::move(key))
        , m_name(std::move(name))
    {
        DWORD size = 0;
        if (RegGetValueW(m_root, m_key.c_str(), m_name.c_str(), RRF_RT_ANY, &m_type, nullptr, &size)
            == ERROR_SUCCESS) {
            m_saved.emplace(size, '\0');
            RegGetValueW(
                m_root, m_key.c_str(), m_name.c_str(), RRF_RT_ANY, &m_type, m_saved->data(), &size);
        }
    }
    ~TSavedRegistryValue()
    {
        if (m_saved) {
            Set(m_type, *m_saved);
        } else {
            RegDeleteKeyValueW(m_root, m_key.c_str(), m_name.c_str());
        }
    }
    TSavedRegistryValue(const TSavedRegistryValue&) = delete;
    TSavedRegistryValue& operator=(const TSavedRegistryValue&) = delete;

    void Set(DWORD type, const std::string& bytes) const
    {
        ASSERT_EQ(RegSetKeyValueW(m_root, m_key.c_str(), m_name.c_str(), type, bytes.data(),
                      static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
    }
    void SetText(const std::wstring& text) const
    {
        Set(REG_SZ,
            std::string(
                reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(wchar_t)));
    }

private:
    HKEY m_root;
    std::wstring m_key;
    std::wstring m_name;
    DWORD m_type = REG_NONE;
    std::optional<std::string> m_saved;
};

void AppendDword(std::string& bytes, DWORD value)
{
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The connection settings the Internet options keep: a header (version, counter, flags), then
// the proxy list, the bypass list and the configuration script's address, each with its length.
std::string ConnectionSettings(DWORD flags, const std::string& proxy)
{
    std::string bytes;
    AppendDword(bytes, 0x46);
    AppendDword(bytes, 1);
    AppendDword(bytes, flags);
    AppendDword(bytes, static_cast<DWORD>(proxy.size()));
    bytes += proxy;
    AppendDword(bytes, 0); // bypass list
    AppendDword(bytes, 0); // configuration script
    bytes.append(32, '\0');
    return bytes;
}

// The process's http_proxy variables cleared for one test.
class TNoProxyVariables {
public:
    TNoProxyVariables() { Clear(); }
    ~TNoProxyVariables() { Clear(); }
    TNoProxyVariables(const TNoProxyVariables&) = delete;
    TNoProxyVariables& operator=(const TNoProxyVariables&) = delete;

private:
    static void Clear()
    {
        _putenv_s("http_proxy", "");
        _putenv_s("HTTP_PROXY", "");
    }
};

constexpr DWORD kProxyTypeDirect = 1;
constexpr DWORD kProxyTypeProxy = 2;

TEST(WindowsSystemProxy, TheUsersInternetSettingsThenTheEnvironment)
{
    const TNoProxyVariables noVariables;
    const TSavedRegistryValue settings(HKEY_CURRENT_USER,
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections",
        L"DefaultConnectionSettings");

    settings.Set(REG_BINARY,
        ConnectionSettings(
            kProxyTypeDirect | kProxyTypeProxy, "http=web.lan:8080;https=s.lan:443"));
    EXPECT_EQ(GetDesktopProxy(), "web.lan:8080");
    _putenv_s("http_proxy", "http://user:pw@env.lan:3128/");
    EXPECT_EQ(GetSystemProxy(), "web.lan:8080");

    // A proxy that is written down but switched off is no proxy: the variable decides.
    settings.Set(REG_BINARY, ConnectionSettings(kProxyTypeDirect, "off.lan:1"));
    EXPECT_EQ(GetDesktopProxy(), "");
    EXPECT_EQ(GetSystemProxy(), "env.lan:3128");
}

TEST(WindowsDefaultBrowser, TheHandlerTheUserChoseForHttpLinks)
{
    const test::TTempDir dir;
    const fs::path program = dir.Path() / "opera.exe";
    test::WriteText(program, "");
    const std::wstring progId = L"QuillorTestBrowserURL";
    // The class goes where the shell reads it under Wine too, which merges no per-user classes
    // into HKEY_CLASSES_ROOT.
    const TSavedRegistryValue command(HKEY_CLASSES_ROOT, progId + L"\\shell\\open\\command", L"");
    const TSavedRegistryValue choice(HKEY_CURRENT_USER,
        L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice",
        L"ProgId");
    command.SetText(L"\"" + program.wstring() + L"\" \"%1\"");
    choice.SetText(progId);

    EXPECT_EQ(GetDefaultBrowserDesktopId(), "QuillorTestBrowserURL");
    EXPECT_EQ(fs::path(GetDefaultBrowserPath()).lexically_normal(), program.lexically_normal());
    EXPECT_EQ(DetectDefaultBrowser(), bcOpera);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, progId.c_str());
}

TEST(WindowsTempFileName, UniqueFreeAndNothingLeftBehind)
{
    const auto before = [] {
        std::vector<fs::path> names;
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
            names.push_back(entry.path());
        }
        return names.size();
    }();
    const fs::path first(GetTempFileNameWithExt(".htm"));
    const fs::path second(GetTempFileNameWithExt(".htm"));
    EXPECT_NE(first, second);
    for (const fs::path& name : {first, second}) {
        EXPECT_EQ((name.parent_path() / "").lexically_normal(),
            (fs::temp_directory_path() / "").lexically_normal());
        EXPECT_EQ(name.extension(), ".htm");
        EXPECT_EQ(name.filename().string().rfind("TMP", 0), 0u) << name;
        EXPECT_FALSE(fs::exists(name));
    }
    std::size_t after = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        ++after;
    }
    EXPECT_EQ(after, before); // the reserved stems are gone again
}

} // namespace
