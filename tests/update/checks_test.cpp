#include "update/checks.h"

#include "common/ini.h"
#include "update/package_fixture.h"

#include <cmath>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

using namespace quillor;
using namespace quillor::test;
using nlohmann::json;

namespace {

// Loads the files the way a TLS listener does: the key must belong to the certificate.
bool loadTls(const TPackageTlsFiles& files, std::string& error)
{
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(
        SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    if (SSL_CTX_use_certificate_file(ctx.get(), files.certificate.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_use_PrivateKey_file(ctx.get(), files.key.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(ctx.get()) != 1) {
        error = "key does not match the certificate";
        return false;
    }
    return true;
}

class AlwaysYes : public IUpdateUI {
public:
    int answer = mrYes;
    int MessageBox(const std::string&, const std::string&, TMsgIcon, TMsgButtons b) override
    {
        return b == TMsgButtons::mbYesNo ? answer : mrOk;
    }
    TUpdateCheckResult ShowUpdateSplash(const TUpdateCheckInput& input) override
    {
        return RunUpdateCheck(input);
    }
};

class AbortingDialogs : public IPathLoaderDialogs {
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
        savedConfig = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        std::filesystem::create_directories(tls());
        const CertPair pair = makeCert("old");
        writeText(tls() / "hostcert.cer", pair.cert);
        writeText(tls() / "hostkey.pem", pair.key);
        writeText(
            ini(), "[PathLoader]\nPathLoaderURLType=2\nPathLoaderURL=" + sim.endpoint() + "\n");
        configure(0, json::object());

        comp.SoftwareID = "{SW}";
        comp.VersionReader = [](const std::string& key, std::string& value) {
            value = key == "FileVersion" ? "3.2.0.27" : "Quillor";
            return true;
        };
        comp.AppPath = [this] { return (dir.path() / "quillor").string(); };
        comp.ProgramStarter = [this](const std::string&, const std::vector<std::string>&) {
            return ++started, true;
        };
        comp.setUI(&ui);
        checks.IniPath = [this] { return ini(); };
        checks.AppPath = [this] { return (dir.path() / "quillor").string(); };
        checks.WriteLog
            = [this](int kind, const std::string& text) { log.emplace_back(kind, text); };
        checks.TlsFiles = [this] {
            return TPackageTlsFiles {
                tls() / "hostcert.cer", tls() / "hostcertinter.cer", tls() / "hostkey.pem"};
        };
        checks.ReloadTls = [this](const TPackageTlsFiles& files, std::string& error) {
            ++reloads;
            return loadTls(files, error);
        };
    }
    void TearDown() override
    {
        if (savedConfig) {
            setenv("XDG_CONFIG_HOME", savedConfig->c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
    }
    std::filesystem::path tls() const { return dir.path() / "tls"; }
    std::filesystem::path ini() const { return dir.path() / "quillor.ini"; }
    void configure(int versionCode, const json& package, const json& pathloader = json::object())
    {
        json pl {{"menu", "Zarvel"}, {"paths", "http://base\t" + sim.base()}};
        pl.update(pathloader);
        sim.configure({{"pathloader", pl},
            {"update",
                {{"CheckVersionNew",
                     {{"iErrCode", versionCode}, {"strErrMsg", versionCode == 2 ? "3.3" : ""}}},
                    {"GetDownloadLinkNew", {{"return", "http://dl"}}},
                    {"GetLastSSLPackage", package}}}});
    }
    std::vector<std::pair<int, std::string>> takeLog() { return std::exchange(log, {}); }
    int operations(const std::string& name)
    {
        int n = 0;
        for (const auto& r : sim.requests()) {
            n += r["operation"] == name;
        }
        return n;
    }

    std::optional<std::string> savedConfig;
    TempDir dir;
    UpdateSim sim;
    AlwaysYes ui;
    TPathLoader loader;
    TUpdateComp comp;
    TUpdateChecks checks {loader, comp};
    std::vector<std::pair<int, std::string>> log;
    int started = 0;
    int reloads = 0;
};

using Log = std::vector<std::pair<int, std::string>>;

TEST_F(UpdateChecksTest, CurrentProgramAndNoNewPackage)
{
    EXPECT_EQ(checks.CheckProgramUpdate("#N42"), 0);
    checks.CheckSecurityPackage("#N42");
    EXPECT_EQ(takeLog(),
        (Log {{0, "#N42 выполняется проверка обновления..."},
            {1, "вы используете последнюю версию программного обеспечения"},
            {0, "#N42 выполняется проверка безопасности..."},
            {1, "вы используете последнюю версию пакета безопасности"}}));
    EXPECT_EQ(comp.ServerPath, sim.base());
    EXPECT_EQ(reloads, 0);

    // The control date: the certificate's start day (local time), whole days.
    const std::string start = RunAndCapture(
        {"openssl", "x509", "-noout", "-startdate", "-in", (tls() / "hostcert.cer").string()});
    std::tm tm {};
    ASSERT_NE(strptime(start.c_str(), "notBefore=%b %d %H:%M:%S %Y GMT", &tm), nullptr);
    const double expected = std::floor(fromTimeTLocal(timegm(&tm)));
    const auto requests = sim.requests();
    EXPECT_EQ(requests.back()["operation"], "GetLastSSLPackage");
    EXPECT_EQ(std::stod(requests.back()["params"]["dtControlDate"].get<std::string>()), expected);
}

TEST_F(UpdateChecksTest, ProgramCheckOutcomes)
{
    struct Case {
        std::string name;
        int versionCode;
        int answer;
        bool installUpdater;
        int result;
        std::pair<int, std::string> line;
    };
    const std::vector<Case> cases {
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
    for (const Case& c : cases) {
        configure(c.versionCode, json::object());
        ui.answer = c.answer;
        if (c.installUpdater) {
            std::filesystem::create_directories(dir.path() / "config/Zarvel/Quillor");
            writeText(dir.path() / "config/Zarvel/Quillor/Updrax", "");
        }
        started = 0;
        EXPECT_EQ(checks.CheckProgramUpdate("#S1"), c.result) << c.name;
        const Log lines = takeLog();
        ASSERT_EQ(lines.size(), 2u) << c.name;
        EXPECT_EQ(lines[1], c.line) << c.name;
        EXPECT_EQ(started, c.result == 1 ? 1 : 0) << c.name;
    }
}

TEST_F(UpdateChecksTest, AddressFailures)
{
    AbortingDialogs aborting;
    loader.setDialogs(&aborting);
    EXPECT_EQ(checks.CheckProgramUpdate("#N1"), -1);
    EXPECT_EQ(takeLog().back(),
        (std::pair<int, std::string> {
            2, "не удалось выполнить проверку обновлений (причина: ошибка получения адресов: )"}));

    THeadlessPathLoaderDialogs headless;
    loader.setDialogs(&headless);
    configure(0, json::object(), {{"mode", "http:404"}});
    EXPECT_EQ(checks.CheckProgramUpdate("#N2"), -1);
    EXPECT_EQ(takeLog().back().second,
        "не удалось выполнить проверку обновлений (причина: ошибка получения адресов: (404) ресурс "
        "не найден)");

    configure(0, json::object(), {{"paths", "http://only-base"}});
    EXPECT_EQ(checks.CheckProgramUpdate("#N3"), -1);
    EXPECT_EQ(takeLog().back().first, 2);
    EXPECT_EQ(operations("CheckVersionNew"), 0);
}

TEST_F(UpdateChecksTest, SecurityCheckObtainsAddressesWhenNoneYet)
{
    checks.CheckSecurityPackage("#N5");
    EXPECT_EQ(takeLog().back(),
        (std::pair<int, std::string> {1, "вы используете последнюю версию пакета безопасности"}));
    EXPECT_EQ(operations("GetDllPathAndMenu"), 1);
    EXPECT_EQ(operations("CheckVersionNew"), 0);
    EXPECT_FALSE(
        std::filesystem::exists(dir.path() / "config/Zarvel/quillor")); // no updater copied
    checks.CheckSecurityPackage("#N6"); // addresses already there
    EXPECT_EQ(operations("GetDllPathAndMenu"), 1);
}

TEST_F(UpdateChecksTest, NewPackageReplacesTheFilesAndReloads)
{
    const CertPair fresh = makeCert("fresh");
    writeText(sim.dir() / "package.zip",
        makeZip({{"hostcert.cer", fresh.cert}, {"hostkey.pem", fresh.key}, {"notes.txt", "x"},
            {"../x.pem", "evil"}}));
    configure(0, {{"package_file", (sim.dir() / "package.zip").string()}});
    checks.CheckSecurityPackage("#S7");
    EXPECT_EQ(takeLog().back(), (std::pair<int, std::string> {1, "обновлен пакет безопасности"}));
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(readText(tls() / "hostcert.cer"), fresh.cert);
    EXPECT_EQ(readText(tls() / "hostkey.pem"), fresh.key);
    EXPECT_FALSE(std::filesystem::exists(tls() / "notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.pem"));
}

TEST_F(UpdateChecksTest, PackageThatDoesNotLoadIsNotKept)
{
    const std::string oldCert = readText(tls() / "hostcert.cer");
    const std::string oldKey = readText(tls() / "hostkey.pem");
    const CertPair other = makeCert("other");
    writeText(sim.dir() / "package.zip",
        makeZip({{"hostcert.cer", makeCert("fresh").cert}, {"hostkey.pem", other.key}}));
    configure(0, {{"package_file", (sim.dir() / "package.zip").string()}});
    checks.CheckSecurityPackage("#S8");
    const auto line = takeLog().back();
    EXPECT_EQ(line.first, 2);
    EXPECT_TRUE(line.second.starts_with(
        "не удалось выполнить проверку безопасности (причина: новые файлы не загружены"));
    EXPECT_EQ(readText(tls() / "hostcert.cer"), oldCert);
    EXPECT_EQ(readText(tls() / "hostkey.pem"), oldKey);

    configure(0, {{"return", "bm90IGEgemlw"}}); // Base64 of something that is no archive
    checks.CheckSecurityPackage("#S9");
    EXPECT_EQ(takeLog().back().second,
        "не удалось выполнить проверку безопасности (причина: пакет безопасности не является "
        "архивом zip: not a zip archive)");
}

TEST_F(UpdateChecksTest, MissingCertificateFileFailsTheCheck)
{
    std::filesystem::remove(tls() / "hostcert.cer");
    checks.CertificateValidFrom = [](const std::filesystem::path& path) -> TDateTime {
        throw std::runtime_error("Выполнение операции невозможно, т.к. файл "
            + path.filename().string() + " недоступен");
    };
    checks.CheckSecurityPackage("#N9");
    EXPECT_EQ(takeLog().back(),
        (std::pair<int, std::string> {2,
            "не удалось выполнить проверку безопасности (причина: выполнение операции невозможно, "
            "т.к. файл hostcert.cer недоступен)"}));
    checks.CertificateValidFrom = &ReadCertificateValidFrom;
    checks.CheckSecurityPackage("#N10");
    EXPECT_EQ(takeLog().back().first, 2);
    EXPECT_EQ(operations("GetLastSSLPackage"), 0);
}

} // namespace

// Records whether the loader tried to show its connection dialog.
class RecordingDialogs : public IPathLoaderDialogs {
public:
    int shown = 0;
    bool ShowPathLoaderConnection(const TPathLoaderConnectionArgs&, std::string&, std::string&,
        std::string&, std::string&, std::string&, std::string&) override
    {
        ++shown;
        return false;
    }
    int ShowPathLoaderMenu(const std::string&, const std::string&) override { return -1; }
};

TEST_F(UpdateChecksTest, WithoutAnAddressServiceBothChecksAreSkippedWithOneLine)
{
    RecordingDialogs dialogs;
    loader.setDialogs(&dialogs);
    const std::pair<int, std::string> skipped {3, kNoAddressServiceMessage};
    // No host anywhere (nothing built in), or a type whose list is empty.
    for (const std::string& settings : {std::string(), std::string("[PathLoader]\nMenuID=7\n"),
             std::string("[PathLoader]\nPathLoaderURLType=1\n"),
             std::string("[PathLoader]\nPathLoaderURLType=2\nPathLoaderURL=\n")}) {
        writeText(ini(), settings);
        // The daily pair: the program check counts as current, the security check follows.
        EXPECT_EQ(checks.CheckProgramUpdate("#N1"), 0) << settings;
        checks.CheckSecurityPackage("#N1");
        EXPECT_EQ(takeLog(), Log {skipped}) << settings;
        // With checkupdate=0 the security check runs alone, each day with its one line.
        for (int day = 0; day < 2; ++day) {
            checks.CheckSecurityPackage("#S2");
            EXPECT_EQ(takeLog(), Log {skipped}) << settings;
        }
    }
    EXPECT_EQ(dialogs.shown, 0);
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_EQ(reloads, 0);

    // Named hosts: asked as before (the dialog is shown, here it is closed at once).
    writeText(ini(), "[PathLoader]\nDefaultHosts=127.0.0.1:" + std::to_string(sim.port()) + "\n");
    EXPECT_EQ(checks.CheckProgramUpdate("#N3"), -1);
    EXPECT_EQ(dialogs.shown, 1);
    EXPECT_EQ(takeLog().front(),
        (std::pair<int, std::string> {0, "#N3 выполняется проверка обновления..."}));
}
