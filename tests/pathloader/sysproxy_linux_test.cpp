// The desktop's side of the proxy and browser helpers: stand-ins for the desktop's tools
// (shell scripts in a PATH of the test's own), XDG folders and desktop entries.
#include "pathloader/sysproxy.h"
#include "support/inheritable_descriptors.h"
#include "support/saved_environment.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

using namespace quillor;
using quillor::test::TTempDir;
using quillor::test::WriteText;

namespace {

// A home folder, configuration folder and PATH of our own, with stand-ins for the desktop tools.
class DesktopEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(Bin());
        setenv("HOME", m_dir.Path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_dir.Path() / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir.Path() / ".local/share").c_str(), 1);
        setenv("XDG_DATA_DIRS", (m_dir.Path() / "share").c_str(), 1);
        setenv("PATH", (Bin().string() + ":/usr/bin:/bin").c_str(), 1);
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        // No desktop proxy and no default browser unless a test says so.
        Script("gsettings", "exit 1");
        Desktop("");
    }
    std::filesystem::path Bin() const { return m_dir.Path() / "bin"; }
    void Script(const std::string& name, const std::string& body)
    {
        const auto path = Bin() / name;
        WriteText(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
    }
    // The desktop as it answers: xdg-settings names the default browser's desktop entry (or
    // fails), xdg-mime knows the entry that handles http links, and a file type query of an empty
    // file says what such a query really says, whatever the file's name.
    void Desktop(const std::string& settingsAnswer, const std::string& httpHandler = {})
    {
        Script("xdg-settings",
            settingsAnswer.empty()
                ? std::string("exit 1")
                : "[ \"$1 $2\" = \"get default-web-browser\" ] || exit 1; echo " + settingsAnswer);
        Script("xdg-mime",
            "case \"$1 $2 $3\" in\n\"query filetype \"*) echo inode/x-empty;;\n"
            "\"query default x-scheme-handler/http\") "
                + (httpHandler.empty() ? std::string("exit 1") : "echo " + httpHandler)
                + ";;\n*) exit 1;;\nesac");
    }
    void DesktopEntry(const std::string& id, const std::string& exec)
    {
        const auto apps = m_dir.Path() / ".local/share/applications";
        std::filesystem::create_directories(apps);
        WriteText(apps / id, "[Desktop Entry]\nName=B\nExec=" + exec + "\n");
    }
    // The desktop's default browser is the given program.
    void DefaultBrowser(const std::string& program)
    {
        Desktop("browser.desktop");
        DesktopEntry("browser.desktop", program + " %u");
    }
    // A Firefox folder (profiles.ini and one relative profile) whose profile uses the proxy.
    void FirefoxFolder(const std::filesystem::path& folder, const std::string& host)
    {
        std::filesystem::create_directories(folder / "p.default");
        WriteText(
            folder / "profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=p.default\n");
        WriteText(folder / "p.default/prefs.js",
            "user_pref(\"network.proxy.type\", 1);\nuser_pref(\"network.proxy.http\", \"" + host
                + "\");\n");
    }
    test::TSavedEnvironment m_saved {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS",
        "PATH", "http_proxy", "HTTP_PROXY"};
    TTempDir m_dir;
};

TEST(RunAndCapture, TheProgramGetsOnlyItsOutput)
{
    const quillor::test::TInheritableDescriptors agentDescriptors;
    EXPECT_EQ(RunAndCapture(quillor::test::DescriptorReportCommand()),
        quillor::test::TInheritableDescriptors::CleanReport());
}

TEST_F(DesktopEnv, FirefoxProfileFromProfilesIni)
{
    const auto ff = m_dir.Path() / ".mozilla/firefox";
    std::filesystem::create_directories(ff / "Profiles/abc.default");
    EXPECT_EQ(GetFirefoxProxy(), "");
    WriteText(
        ff / "profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=Profiles/abc.default\n");
    EXPECT_EQ(GetFirefoxProxy(), ""); // no prefs.js yet
    WriteText(ff / "Profiles/abc.default/prefs.js",
        "user_pref(\"network.proxy.type\", 1);\nuser_pref(\"network.proxy.http\", \"fx.lan\");\n"
        "user_pref(\"network.proxy.http_port\", 8080);\n");
    EXPECT_EQ(GetFirefoxProxy(), "fx.lan:8080");

    DefaultBrowser("firefox");
    EXPECT_EQ(DetectDefaultBrowser(), bcFirefox);
    EXPECT_EQ(GetDefaultBrowserProxy(), "fx.lan:8080");
}

TEST_F(DesktopEnv, SystemProxyFromDesktopOrEnvironment)
{
    EXPECT_EQ(GetSystemProxy(), "");
    setenv("http_proxy", "http://user:pw@envproxy:3128/", 1);
    EXPECT_EQ(GetSystemProxy(), "envproxy:3128");
    Script("gsettings",
        "case \"$3$4\" in mode) echo \"'manual'\";; host) echo \"'gnome.lan'\";; port) echo 8081;; "
        "*) exit 1;; esac");
    EXPECT_EQ(GetSystemProxy(), "gnome.lan:8081");
    Script("gsettings",
        "case \"$3$4\" in mode) echo \"'none'\";; host) echo \"'gnome.lan'\";; port) echo 8081;; "
        "esac");
    EXPECT_EQ(GetSystemProxy(), "envproxy:3128");

    // Default browser Chrome: its proxy is the system proxy.
    DefaultBrowser("google-chrome");
    EXPECT_EQ(DetectDefaultBrowser(), bcChrome);
    EXPECT_EQ(GetDefaultBrowserProxy(), "envproxy:3128");
}

// Asked the way desktop programs ask: the default web browser, else the handler of http links.
TEST_F(DesktopEnv, DefaultBrowserAsTheDesktopNamesIt)
{
    const std::string snapExec = "env BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/"
                                 "firefox_firefox.desktop /snap/bin/firefox %u";
    const std::string flatpakExec
        = "/usr/bin/flatpak run --branch=stable --arch=x86_64 "
          "--command=firefox --file-forwarding org.mozilla.firefox @@u %u @@";
    const struct {
        const char* name;
        std::string Settings; // what xdg-settings answers ("" : it fails)
        std::string HttpHandler; // what xdg-mime answers for http links
        std::string Entry; // the desktop entry that exists, with its Exec line
        std::string Exec;
        std::string Path;
        int Code;
    } cases[] = {
        {"settings", "firefox-esr.desktop", "", "firefox-esr.desktop",
            "/usr/lib/firefox-esr/firefox-esr %u", "/usr/lib/firefox-esr/firefox-esr", bcFirefox},
        {"http handler", "", "opera.desktop", "opera.desktop", "/usr/bin/opera %U",
            "/usr/bin/opera", bcOpera},
        {"snap", "firefox_firefox.desktop", "", "firefox_firefox.desktop", snapExec,
            "/snap/bin/firefox", bcFirefox},
        {"flatpak", "org.mozilla.firefox.desktop", "", "org.mozilla.firefox.desktop", flatpakExec,
            "/usr/bin/flatpak", bcFirefox},
        {"chrome", "google-chrome.desktop", "", "google-chrome.desktop",
            "/usr/bin/google-chrome-stable %U", "/usr/bin/google-chrome-stable", bcChrome},
        {"entry missing", "opera.desktop", "", "other.desktop", "/usr/bin/other", "", bcOpera},
        {"nothing", "", "", "other.desktop", "/usr/bin/other", "", bcOther},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_dir.Path() / ".local/share/applications");
        Desktop(c.Settings, c.HttpHandler);
        DesktopEntry(c.Entry, c.Exec);
        EXPECT_EQ(GetDefaultBrowserPath(), c.Path);
        EXPECT_EQ(DetectDefaultBrowser(), c.Code);
    }
}

// Snap and flatpak installs keep the profiles in folders of their own; with several folders the
// one of the install the desktop opens comes first.
TEST_F(DesktopEnv, FirefoxProfilesOfEveryKindOfInstall)
{
    const auto classic = m_dir.Path() / ".mozilla/firefox";
    const auto snap = m_dir.Path() / "snap/firefox/common/.mozilla/firefox";
    const auto flatpak = m_dir.Path() / ".var/app/org.mozilla.firefox/.mozilla/firefox";
    Desktop(""); // no default browser known
    FirefoxFolder(snap, "snap.lan");
    EXPECT_EQ(GetFirefoxProxy(), "snap.lan");
    std::filesystem::remove_all(m_dir.Path() / "snap");
    FirefoxFolder(flatpak, "flatpak.lan");
    EXPECT_EQ(GetFirefoxProxy(), "flatpak.lan");

    // A folder left behind by an earlier install beside the one in use.
    FirefoxFolder(classic, "classic.lan");
    FirefoxFolder(snap, "snap.lan");
    const std::vector<std::pair<std::string, std::string>> cases {
        {"firefox_firefox.desktop", "snap.lan"},
        {"org.mozilla.firefox.desktop", "flatpak.lan"},
        {"firefox.desktop", "classic.lan"},
    };
    for (const auto& [id, proxy] : cases) {
        Desktop(id);
        EXPECT_EQ(GetFirefoxProxy(), proxy) << id;
    }
    Desktop(cases[0].first);
    DesktopEntry(cases[0].first, "/snap/bin/firefox %u");
    EXPECT_EQ(GetDefaultBrowserProxy(), "snap.lan");
}

TEST_F(DesktopEnv, OperaPrefs)
{
    EXPECT_EQ(GetOperaProxy(), "");
    std::filesystem::create_directories(m_dir.Path() / ".opera");
    WriteText(
        m_dir.Path() / ".opera/operaprefs.ini", "[Proxy]\nUse HTTP=0\nHTTP server=op.lan:3128\n");
    EXPECT_EQ(GetOperaProxy(), "");
    WriteText(
        m_dir.Path() / ".opera/operaprefs.ini", "[Proxy]\nUse HTTP=1\nHTTP server=op.lan:3128\n");
    EXPECT_EQ(GetOperaProxy(), "op.lan:3128");
}

TEST_F(DesktopEnv, DefaultBrowserLookupLeavesNoTemporaryFile)
{
    const auto tmp = std::filesystem::temp_directory_path();
    auto htmFiles = [&] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(tmp)) {
            const auto name = e.path().filename().string();
            if (name.starts_with("TMP") && e.path().extension() == ".htm") {
                names.insert(name);
            }
        }
        return names;
    };
    const auto before = htmFiles();
    DefaultBrowser("/opt/firefox/firefox");
    EXPECT_EQ(GetDefaultBrowserPath(), "/opt/firefox/firefox");
    EXPECT_EQ(htmFiles(), before);

    const std::string name = GetTempFileNameWithExt(".htm");
    EXPECT_TRUE(std::filesystem::path(name).filename().string().starts_with("TMP"));
    EXPECT_EQ(std::filesystem::path(name).extension(), ".htm");
    EXPECT_FALSE(std::filesystem::exists(name));
}

} // namespace
