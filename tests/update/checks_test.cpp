#include "update/checks.h"

#include "common/ini.h"
#include "update/package_fixture.h"

#include "support/update_sim.h"

#include <cmath>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

using namespace quillor;
using namespace quillor::test;
using nlohmann::json;

namespace {

// Loads the files the way a TLS listener does: the key must belong to the certificate.
bool LoadTls(const TPackageTlsFiles& files, std::string& error)
{
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(
        SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    if (SSL_CTX_use_certificate_file(ctx.get(), files.certificate.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_use_PrivateKey_file(ctx.get(), files.Key.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(ctx.get()) != 1) {
        error = "key does not match the certificate";
        return false;
    }
    return true;
}

class TAlwaysYes : public IUpdateUI {
public:
    int Answer = mrYes;
    int MessageBox(const std::string&, const std::string&, TMsgIcon, TMsgButtons b) override
    {
        return b == TMsgButtons::mbYesNo ? Answer : mrOk;
    }
    TUpdateCheckResult ShowUpdateSplash(const TUpdateCheckInput& input) override
    {
        return RunUpdateCheck(input);
    }
};

class TAbortingDialogs : public IPathLoaderDialogs {
public:
    bool ShowPathLoaderConnection(const TPathLoaderConnectionArgs&, std::string&, std::string&,
        std::string&, std::string&, std::string&, std::string& error) override
    {
        error.clear();
        return false;
    }
    int ShowPathLoaderMenu(const std::string&, const std::string&) override { return -1; }
};

class UpdateChecksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        m_savedConfig = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_CONFIG_HOME", (m_dir.Path() / "config").c_str(), 1);
        std::filesystem::create_directories(Tls());
        const TCertPair pair = MakeCert("old");
        WriteText(Tls() / "hostcert.cer", pair.Cert);
        WriteText(Tls() / "hostkey.pem", pair.Key);
        WriteText(
            Ini(), "[PathLoader]\nPathLoaderURLType=2\nPathLoaderURL=" + m_sim.Endpoint() + "\n");
        Configure(0, json::object());

        m_comp.SoftwareID = "{SW}";
        m_comp.VersionReader = [](const std::string& key, std::string& value) {
            value = key == "FileVersion" ? "3.2.0.27" : "Quillor";
            return true;
        };
        m_comp.AppPath = [this] { return (m_dir.Path() / "quillor").string(); };
        m_comp.ProgramStarter = [this](const std::string&, const std::vector<std::string>&) {
            return ++m_started, true;
        };
        m_comp.SetUI(&m_ui);
        m_checks.IniPath = [this] { return Ini(); };
        m_checks.AppPath = [this] { return (m_dir.Path() / "quillor").string(); };
        m_checks.WriteLog
            = [this](int kind, const std::string& text) { m_log.emplace_back(kind, text); };
        m_checks.TlsFiles = [this] {
            return TPackageTlsFiles {
                Tls() / "hostcert.cer", Tls() / "hostcertinter.cer", Tls() / "hostkey.pem"};
        };
        m_checks.ReloadTls = [this](const TPackageTlsFiles& files, std::string& error) {
            ++m_reloads;
            return LoadTls(files, error);
        };
    }
    void TearDown() override
    {
        if (m_savedConfig) {
            setenv("XDG_CONFIG_HOME", m_savedConfig->c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
    }
    std::filesystem::path Tls() const { return m_dir.Path() / "tls"; }
    std::filesystem::path Ini() const { return m_dir.Path() / "quillor.ini"; }
    void Configure(int versionCode, const json& package, const json& pathloader = json::object())
    {
        json pl {{"menu", "Zarvel"}, {"paths", "http://base\t" + m_sim.Base()}};
        pl.update(pathloader);
        m_sim.Configure({{"pathloader", pl},
            {"update",
                {{"CheckVersionNew",
                     {{"iErrCode", versionCode}, {"strErrMsg", versionCode == 2 ? "3.3" : ""}}},
                    {"GetDownloadLinkNew", {{"return", "http://dl"}}},
                    {"GetLastSSLPackage", package}}}});
    }
    std::vector<std::pair<int, std::string>> TakeLog() { return std::exchange(m_log, {}); }

    std::optional<std::string> m_savedConfig;
    TTempDir m_dir;
    TUpdateSim m_sim;
    TAlwaysYes m_ui;
    TPathLoader loader;
    TUpdateComp m_comp;
    TUpdateChecks m_checks {loader, m_comp};
    std::vector<std::pair<int, std::string>> m_log;
    int m_started = 0;
    int m_reloads = 0;
};

using TLog = std::vector<std::pair<int, std::string>>;

TEST_F(UpdateChecksTest, CurrentProgramAndNoNewPackage)
{
    EXPECT_EQ(m_checks.CheckProgramUpdate("#N42"), 0);
    m_checks.CheckSecurityPackage("#N42");
    EXPECT_EQ(TakeLog(),
        (TLog {{0, "#N42 выполняется проверка обновления..."},
            {1, "вы используете последнюю версию программного обеспечения"},
            {0, "#N42 выполняется проверка безопасности..."},
            {1, "вы используете последнюю версию пакета безопасности"}}));
    EXPECT_EQ(m_comp.ServerPath, m_sim.Base());
    EXPECT_EQ(m_reloads, 0);

    // The control date: the certificate's start day (local time), whole days.
    const std::string start = RunAndCapture(
        {"openssl", "x509", "-noout", "-startdate", "-in", (Tls() / "hostcert.cer").string()});
    std::tm tm {};
    ASSERT_NE(strptime(start.c_str(), "notBefore=%b %d %H:%M:%S %Y GMT", &tm), nullptr);
    const double expected = std::floor(FromTimeTLocal(timegm(&tm)));
    const auto requests = m_sim.Requests();
    EXPECT_EQ(requests.back()["operation"], "GetLastSSLPackage");
    EXPECT_EQ(std::stod(requests.back()["params"]["dtControlDate"].get<std::string>()), expected);
}

TEST_F(UpdateChecksTest, ProgramCheckOutcomes)
{
    struct TCase {
        std::string name;
        int VersionCode;
        int Answer;
        bool InstallUpdater;
        int Result;
        std::pair<int, std::string> Line;
    };
    const std::vector<TCase> cases {
        {"accepted", 2, mrYes, true, 1,
            {2, "Ваша версия программного обеспечения устарела. Необходимо выполнить обновление"}},
        {"declined", 2, mrNo, true, 2,
            {2,
                "в процессе обновления возникла ошибка или обновление было прервано "
                "пользователем"}},
        {"service error", 1, mrNo, false, 2,
            {2,
                "в процессе обновления возникла ошибка или обновление было прервано "
                "пользователем"}},
    };
    for (const TCase& c : cases) {
        Configure(c.VersionCode, json::object());
        m_ui.Answer = c.Answer;
        if (c.InstallUpdater) {
            std::filesystem::create_directories(m_dir.Path() / "config/Zarvel/Quillor");
            WriteText(m_dir.Path() / "config/Zarvel/Quillor/Updrax", "");
        }
        m_started = 0;
        EXPECT_EQ(m_checks.CheckProgramUpdate("#S1"), c.Result) << c.name;
        const TLog lines = TakeLog();
        ASSERT_EQ(lines.size(), 2u) << c.name;
        EXPECT_EQ(lines[1], c.Line) << c.name;
        EXPECT_EQ(m_started, c.Result == 1 ? 1 : 0) << c.name;
    }
}

TEST_F(UpdateChecksTest, AddressFailures)
{
    TAbortingDialogs aborting;
    loader.SetDialogs(&aborting);
    EXPECT_EQ(m_checks.CheckProgramUpdate("#N1"), -1);
    EXPECT_EQ(TakeLog().back(),
        (std::pair<int, std::string> {
            2, "не удалось выполнить проверку обновлений (причина: ошибка получения адресов: )"}));

    THeadlessPathLoaderDialogs headless;
    loader.SetDialogs(&headless);
    Configure(0, json::object(), {{"mode", "http:404"}});
    EXPECT_EQ(m_checks.CheckProgramUpdate("#N2"), -1);
    EXPECT_EQ(TakeLog().back().second,
        "не удалось выполнить проверку обновлений (причина: ошибка получения адресов: (404) ресурс "
        "не найден)");

    Configure(0, json::object(), {{"paths", "http://only-base"}});
    EXPECT_EQ(m_checks.CheckProgramUpdate("#N3"), -1);
    EXPECT_EQ(TakeLog().back().first, 2);
    EXPECT_EQ(m_sim.Operations("CheckVersionNew"), 0);
}

TEST_F(UpdateChecksTest, SecurityCheckObtainsAddressesWhenNoneYet)
{
    m_checks.CheckSecurityPackage("#N5");
    EXPECT_EQ(TakeLog().back(),
        (std::pair<int, std::string> {1, "вы используете последнюю версию пакета безопасности"}));
    EXPECT_EQ(m_sim.Operations("GetDllPathAndMenu"), 1);
    EXPECT_EQ(m_sim.Operations("CheckVersionNew"), 0);
    EXPECT_FALSE(
        std::filesystem::exists(m_dir.Path() / "config/Zarvel/quillor")); // no updater copied
    m_checks.CheckSecurityPackage("#N6"); // addresses already there
    EXPECT_EQ(m_sim.Operations("GetDllPathAndMenu"), 1);
}

TEST_F(UpdateChecksTest, NewPackageReplacesTheFilesAndReloads)
{
    const TCertPair fresh = MakeCert("fresh");
    WriteText(m_sim.Dir() / "package.zip",
        MakeZip({{"hostcert.cer", fresh.Cert}, {"hostkey.pem", fresh.Key}, {"notes.txt", "x"},
            {"../x.pem", "evil"}}));
    Configure(0, {{"package_file", (m_sim.Dir() / "package.zip").string()}});
    m_checks.CheckSecurityPackage("#S7");
    EXPECT_EQ(TakeLog().back(), (std::pair<int, std::string> {1, "обновлен пакет безопасности"}));
    EXPECT_EQ(m_reloads, 1);
    EXPECT_EQ(ReadText(Tls() / "hostcert.cer"), fresh.Cert);
    EXPECT_EQ(ReadText(Tls() / "hostkey.pem"), fresh.Key);
    EXPECT_FALSE(std::filesystem::exists(Tls() / "notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "x.pem"));
}

TEST_F(UpdateChecksTest, PackageThatDoesNotLoadIsNotKept)
{
    const std::string oldCert = ReadText(Tls() / "hostcert.cer");
    const std::string oldKey = ReadText(Tls() / "hostkey.pem");
    const TCertPair other = MakeCert("other");
    WriteText(m_sim.Dir() / "package.zip",
        MakeZip({{"hostcert.cer", MakeCert("fresh").Cert}, {"hostkey.pem", other.Key}}));
    Configure(0, {{"package_file", (m_sim.Dir() / "package.zip").string()}});
    m_checks.CheckSecurityPackage("#S8");
    const auto line = TakeLog().back();
    EXPECT_EQ(line.first, 2);
    EXPECT_TRUE(line.second.starts_with(
        "не удалось выполнить проверку безопасности (причина: новые файлы не загружены"));
    EXPECT_EQ(ReadText(Tls() / "hostcert.cer"), oldCert);
    EXPECT_EQ(ReadText(Tls() / "hostkey.pem"), oldKey);

    Configure(0, {{"return", "bm90IGEgemlw"}}); // Base64 of something that is no archive
    m_checks.CheckSecurityPackage("#S9");
    EXPECT_EQ(TakeLog().back().second,
        "не удалось выполнить проверку безопасности (причина: пакет безопасности не является "
        "архивом zip: not a zip archive)");
}

TEST_F(UpdateChecksTest, MissingCertificateFileFailsTheCheck)
{
    std::filesystem::remove(Tls() / "hostcert.cer");
    m_checks.CertificateValidFrom = [](const std::filesystem::path& path) -> TDateTime {
        throw std::runtime_error("Выполнение операции невозможно, т.к. файл "
            + path.filename().string() + " недоступен");
    };
    m_checks.CheckSecurityPackage("#N9");
    EXPECT_EQ(TakeLog().back(),
        (std::pair<int, std::string> {2,
            "не удалось выполнить проверку безопасности (причина: выполнение операции невозможно, "
            "т.к. файл hostcert.cer недоступен)"}));
    m_checks.CertificateValidFrom = &ReadCertificateValidFrom;
    m_checks.CheckSecurityPackage("#N10");
    EXPECT_EQ(TakeLog().back().first, 2);
    EXPECT_EQ(m_sim.Operations("GetLastSSLPackage"), 0);
}

} // namespace

// Records whether the loader tried to show its connection dialog.
class TRecordingDialogs : public IPathLoaderDialogs {
public:
    int Shown = 0;
    bool ShowPathLoaderConnection(const TPathLoaderConnectionArgs&, std::string&, std::string&,
        std::string&, std::string&, std::string&, std::string&) override
    {
        ++Shown;
        return false;
    }
    int ShowPathLoaderMenu(const std::string&, const std::string&) override { return -1; }
};

TEST_F(UpdateChecksTest, WithoutAnAddressServiceBothChecksAreSkippedWithOneLine)
{
    TRecordingDialogs dialogs;
    loader.SetDialogs(&dialogs);
    const std::pair<int, std::string> skipped {3, kNoAddressServiceMessage};
    // No host anywhere (nothing built in), or a type whose list is empty.
    for (const std::string& settings : {std::string(), std::string("[PathLoader]\nMenuID=7\n"),
             std::string("[PathLoader]\nPathLoaderURLType=1\n"),
             std::string("[PathLoader]\nPathLoaderURLType=2\nPathLoaderURL=\n")}) {
        WriteText(Ini(), settings);
        // The daily pair: the program check counts as current, the security check follows.
        EXPECT_EQ(m_checks.CheckProgramUpdate("#N1"), 0) << settings;
        m_checks.CheckSecurityPackage("#N1");
        EXPECT_EQ(TakeLog(), TLog {skipped}) << settings;
        // With checkupdate=0 the security check runs alone, each day with its one line.
        for (int day = 0; day < 2; ++day) {
            m_checks.CheckSecurityPackage("#S2");
            EXPECT_EQ(TakeLog(), TLog {skipped}) << settings;
        }
    }
    EXPECT_EQ(dialogs.Shown, 0);
    EXPECT_TRUE(m_sim.Requests().empty());
    EXPECT_EQ(m_reloads, 0);

    // Named hosts: asked as before (the dialog is shown, here it is closed at once).
    WriteText(Ini(), "[PathLoader]\nDefaultHosts=127.0.0.1:" + std::to_string(m_sim.Port()) + "\n");
    EXPECT_EQ(m_checks.CheckProgramUpdate("#N3"), -1);
    EXPECT_EQ(dialogs.Shown, 1);
    EXPECT_EQ(TakeLog().front(),
        (std::pair<int, std::string> {0, "#N3 выполняется проверка обновления..."}));
}
