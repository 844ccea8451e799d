// The platform-free proxy and browser helpers (Linux and Windows); the desktop's side in
// sysproxy_linux_test.cpp, the shell's in tests/windows/sysproxy_windows_test.cpp.
#include "pathloader/sysproxy.h"

#include <gtest/gtest.h>

using namespace quillor;

namespace {

TEST(FirefoxPrefs, ManualProxyVariants)
{
    const std::string manual = "user_pref(\"network.proxy.type\", 1);\n";
    const std::vector<std::pair<std::string, std::string>> cases {
        {manual
                + "user_pref(\"network.proxy.http\", "
                  "\"proxy.lan\");\nuser_pref(\"network.proxy.http_port\", 3128);\n",
            "proxy.lan:3128"},
        {manual + "user_pref(\"network.proxy.http\", \"proxy.lan\");\n", "proxy.lan"},
        {manual + "user_pref(\"network.proxy.http_port\", 3128);\n", ""},
        {"user_pref(\"network.proxy.type\", 5);\nuser_pref(\"network.proxy.http\", "
         "\"proxy.lan\");\n",
            ""},
        {"USER_PREF(\"Network.Proxy.Type\", 1);\r\nuser_pref(\"network.proxy.http\", "
         "\"Proxy.Lan\");\r\n",
            "Proxy.Lan"},
        {"  " + manual + "user_pref(\"network.proxy.http\", \"p\");\n", ""},
    };
    for (const auto& [prefs, expected] : cases) {
        EXPECT_EQ(FirefoxProxyFromPrefs(prefs), expected) << prefs;
    }
}

TEST(BrowserCode, FirstMatchInTableOrder)
{
    const std::vector<std::pair<std::string, int>> cases {{"/usr/bin/firefox-esr", bcFirefox},
        {"/opt/google/chrome/google-chrome", bcChrome}, {"/usr/bin/opera", bcOpera},
        {"/usr/bin/chromium", bcOther}, {"C:/iexplore.exe", bcInternetExplorer}, {"", bcOther},
        {"/x/Safari", bcSafari}};
    for (const auto& [path, code] : cases) {
        EXPECT_EQ(BrowserCodeFromPath(path), code) << path;
    }
}

TEST(ProxyList, TheHttpEntryElseTheFirstWithoutAScheme)
{
    const std::vector<std::pair<std::string, std::string>> cases {
        {"proxy.lan:3128", "proxy.lan:3128"},
        {"http=web.lan:8080;https=secure.lan:443", "web.lan:8080"},
        {"https=secure.lan:443;HTTP=http://web.lan:8080/", "web.lan:8080"},
        {"ftp=f.lan:21 plain.lan:3128;http=web.lan:80", "web.lan:80"},
        {"ftp=f.lan:21;  plain.lan:3128", "plain.lan:3128"},
        {"https=secure.lan:443", ""},
        {";;", ""},
        {"", ""},
    };
    for (const auto& [list, expected] : cases) {
        EXPECT_EQ(ProxyFromProxyList(list), expected) << list;
    }
}

} // namespace
