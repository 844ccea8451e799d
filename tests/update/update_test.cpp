#include "update/updatecomp.h"

#include "pathloader/sim_fixture.h"
#include "support/closed_port.h"
#include "support/inheritable_descriptors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace quillor;
using nlohmann::json;
using quillor::test::TempDir;
using quillor::test::UpdateSim;
using quillor::test::writeText;

namespace {

struct Box {
    std::string text, title;
    TMsgIcon icon;
    TMsgButtons buttons;
};

class FakeUI : public IUpdateUI {
public:
    int answer = mrNo;
    std::vector<Box> boxes;
    std::optional<TUpdateCheckInput> splashInput;
    int MessageBox(const std::string& AText, const std::string& ATitle, TMsgIcon AIcon,
        TMsgButtons AButtons) override
    {
        boxes.push_back({AText, ATitle, AIcon, AButtons});
        return AButtons == TMsgButtons::mbYesNo ? answer : mrOk;
    }
    TUpdateCheckResult ShowUpdateSplash(const TUpdateCheckInput& AInput) override
    {
        splashInput = AInput;
        return RunUpdateCheck(AInput);
    }
};

class UpdateCompTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        savedConfig = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        std::filesystem::create_directories(dir.path() / "exe");
        comp.setUI(&ui);
        comp.SoftwareID = "{SW}";
        comp.ServerPath = sim.base();
        comp.Language = ru;
        comp.VersionReader = goodVersion;
        comp.AppPath = [this] { return (dir.path() / "exe" / "quillor").string(); };
        comp.ProgramStarter
            = [this](const std::string& program, const std::vector<std::string>& args) {
                  started.emplace_back(program, args);
                  return true;
              };
    }
    static bool goodVersion(const std::string& key, std::string& value)
    {
        value = key == "FileVersion" ? "3.2.0.27" : key == "InternalName" ? "Quillor" : "";
        return true;
    }
    void TearDown() override
    {
        if (savedConfig) {
            setenv("XDG_CONFIG_HOME", savedConfig->c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
    }
    void service(int code, const std::string& text, const json& link = json::object())
    {
        json config {{"update",
            {{"CheckVersionNew", {{"iErrCode", code}, {"strErrMsg", text}}},
                {"GetDownloadLinkNew", link}}}};
        sim.configure(config);
    }
    void installUpdater()
    {
        const auto folder = dir.path() / "config/Zarvel/Quillor";
        std::filesystem::create_directories(folder);
        writeText(folder / "Updrax", "#!/bin/sh\n");
    }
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
    FakeUI ui;
    TUpdateComp comp;
    std::vector<std::pair<std::string, std::vector<std::string>>> started;
};

TEST_F(UpdateCompTest, RequiredValuesAreCheckedInOrder)
{
    comp.VersionReader = [](const std::string&, std::string&) { return false; };
    EXPECT_EQ(comp.Execute(), 2);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, "Не задан параметр \"InternalName\"");
    EXPECT_EQ(ui.boxes[0].icon, TMsgIcon::miNone);

    comp.VersionReader = goodVersion;
    ui.boxes.clear();
    comp.ServerPath.clear();
    EXPECT_EQ(comp.Execute(), 2);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, "Не задан параметр \"ServerPath\"");
    EXPECT_EQ(ui.boxes[0].title, "Quillor");
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(UpdateCompTest, ServiceCodesWithoutAnUpdate)
{
    const std::vector<std::tuple<int, std::string, int, size_t>> cases {{0, "", 0, 0},
        {3, "whatever", 0, 0}, {1, "Сервис на обслуживании", 2, 1}, {2, "3.3.0.0", 2, 1}};
    for (const auto& [code, text, result, boxes] : cases) {
        service(code, text);
        ui.boxes.clear();
        ui.answer = mrNo;
        EXPECT_EQ(comp.Execute(), result) << code;
        ASSERT_EQ(ui.boxes.size(), boxes) << code;
        if (code == 1) {
            EXPECT_EQ(ui.boxes[0].text, text);
            EXPECT_EQ(ui.boxes[0].icon, TMsgIcon::miError);
        }
        if (code == 2) {
            EXPECT_EQ(ui.boxes[0].text, "Версия программы устарела. Обновить программу?");
            EXPECT_EQ(ui.boxes[0].buttons, TMsgButtons::mbYesNo);
            EXPECT_EQ(comp.FActVersion, "3.3.0.0");
        }
    }
    EXPECT_EQ(operations("GetDownloadLinkNew"), 0); // "No" asks for no download address
    EXPECT_TRUE(started.empty());
    const json first = sim.requests().front();
    EXPECT_EQ(first["soapaction"], "\"urn:UpdateSrvIntf-IUpdateSrv#CheckVersionNew\"");
    EXPECT_EQ(first["path"], "/soap/IUpdateSrv");
    EXPECT_EQ(first["params"]["strSoftwareID"], "{SW}");
    EXPECT_EQ(first["params"]["strVersion"], "3.2.0.27");
    EXPECT_EQ(first["params"]["iErrCode"], "0");
    EXPECT_EQ(first["types"]["iErrCode"], "xsd:int");
}

TEST_F(UpdateCompTest, AcceptedUpdateStartsTheUpdaterWithItsArguments)
{
    struct Case {
        std::string proxy, user, pass;
        std::vector<std::string> proxyArgs; // arguments 4 to 7
    };
    // The simulator doubles as the HTTP proxy, so the calls really go through the given proxy.
    const std::string port = std::to_string(sim.port());
    const std::vector<Case> cases {
        {"127.0.0.1:" + port, "", "", {"127.0.0.1", port, " ", " "}},
        {"", "", "", {" ", "0", " ", " "}},
        {"127.0.0.1:" + port, "u", "p w", {"127.0.0.1", port, "u", "p w"}},
    };
    installUpdater();
    for (const Case& c : cases) {
        service(2, "3.3.0.0", {{"return", "https://dl.zarvel.test/Quillor 3.3.zip"}});
        ui.answer = mrYes;
        started.clear();
        comp.ProxyServer = c.proxy;
        comp.ProxyUser = c.user;
        comp.ProxyPass = c.pass;
        ASSERT_EQ(comp.Execute(), 1) << c.proxy;
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0].first, (dir.path() / "config/Zarvel/Quillor/Updrax").string());
        std::vector<std::string> expected {"Quillor", "3.2.0.27", "3.3.0.0"};
        expected.insert(expected.end(), c.proxyArgs.begin(), c.proxyArgs.end());
        expected.push_back((dir.path() / "exe").string() + "/");
        expected.push_back("https://dl.zarvel.test/Quillor 3.3.zip");
        expected.push_back("ru");
        EXPECT_EQ(started[0].second, expected) << c.proxy;
    }
    // The download address was asked with the check's text and code as the var values.
    for (const auto& r : sim.requests()) {
        if (r["operation"] == "GetDownloadLinkNew") {
            EXPECT_EQ(r["params"]["strErrMsg"], "3.3.0.0");
            EXPECT_EQ(r["params"]["iErrCode"], "2");
            EXPECT_EQ(r["params"]["strSoftwareID"], "{SW}");
        }
    }
    EXPECT_EQ(operations("GetDownloadLinkNew"), 3);
    EXPECT_TRUE(
        sim.requests().front()["path"].get<std::string>().starts_with("http://")); // via the proxy
}

TEST_F(UpdateCompTest, UpdaterGetsItsArgumentsAsAVectorWithoutAShell)
{
    const auto folder = dir.path() / "config/Zarvel/Quillor";
    std::filesystem::create_directories(folder);
    const auto record = dir.path() / "args.txt";
    writeText(folder / "Updrax",
        "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " + record.string()
            + ".tmp\nmv " + record.string() + ".tmp " + record.string() + "\n");
    chmod((folder / "Updrax").c_str(), 0755);
    comp.ProgramStarter = &StartDetachedProgram;
    const std::string url = "http://dl.test/a b;$(touch " + (dir.path() / "pwned").string() + ")";
    service(2, "3.3.0.0", {{"return", url}});
    ui.answer = mrYes;
    ASSERT_EQ(comp.Execute(), 1);
    for (int i = 0; i < 400 && !std::filesystem::exists(record); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(quillor::test::readText(record),
        "[Quillor]\n[3.2.0.27]\n[3.3.0.0]\n[ ]\n[0]\n[ ]\n[ ]\n[" + (dir.path() / "exe").string()
            + "/]\n[" + url + "]\n[ru]\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

// The updater outlives the agent: whatever it inherited (the listening sockets above all) would
// stay open after the agent ends and keep an agent started again from binding its ports.
TEST(UpdaterStart, TheUpdaterGetsNoDescriptorOfTheAgent)
{
    const quillor::test::InheritableDescriptors agentDescriptors;
    TempDir dir;
    const auto report = dir.path() / "descriptors.txt";
    auto command = quillor::test::DescriptorReportCommand();
    command.push_back(report.string());
    ASSERT_TRUE(StartDetachedProgram(
        command.front(), std::vector<std::string>(command.begin() + 1, command.end())));
    for (int i = 0; i < 400 && !std::filesystem::exists(report); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(
        quillor::test::readText(report), quillor::test::InheritableDescriptors::CleanReport());
}

TEST_F(UpdateCompTest, AcceptedUpdateFailures)
{
    service(2, "3.3.0.0", {{"return", "http://dl"}});
    ui.answer = mrYes;
    EXPECT_EQ(comp.Execute(), 2);
    ASSERT_EQ(ui.boxes.size(), 2u);
    EXPECT_EQ(ui.boxes[1].text,
        "Невозможно найти файл: " + (dir.path() / "config/Zarvel/Quillor/Updrax").string());
    EXPECT_EQ(ui.boxes[1].icon, TMsgIcon::miError);
    EXPECT_TRUE(started.empty());

    installUpdater();
    comp.ProxyServer = comp.ProxyUser = comp.ProxyPass
        = ""; // the daily check assigns them before every run
    service(2, "3.3.0.0", {{"iErrCode", 4}, {"strErrMsg", "Ссылка недоступна"}});
    try {
        comp.Execute();
        ADD_FAILURE() << "a refused download address must be raised";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Ссылка недоступна");
    }
    EXPECT_TRUE(started.empty());
}

TEST(UpdateCheck, TransportFailuresAndTexts)
{
    UpdateSim sim;
    auto check = [&](const json& behaviour, const std::string& url = "") {
        sim.configure({{"update", {{"CheckVersionNew", behaviour}}}});
        return RunUpdateCheck({"{SW}", "1.0", url.empty() ? sim.base() : url, "", "", ""});
    };
    auto r = check({{"iErrCode", 2}, {"strErrMsg", "3.3.0.0"}});
    EXPECT_EQ(r.ErrCode, 2);
    EXPECT_EQ(r.ErrMsg, "3.3.0.0");
    r = check({{"mode", "http:502"}});
    EXPECT_EQ(r.ErrCode, 1);
    EXPECT_EQ(r.ErrMsg, "Некорректный шлюз");
    r = check({{"mode", "http:400"}});
    EXPECT_EQ(r.ErrMsg, "Некорректный запрос");
    r = check({{"mode", "fault:Service busy"}});
    EXPECT_EQ(r.ErrCode, 1);
    EXPECT_EQ(r.ErrMsg, "Service busy");
    const quillor::test::ClosedPort closed;
    r = check({}, "http://127.0.0.1:" + std::to_string(closed.port()));
    EXPECT_EQ(r.ErrCode, 1);
    EXPECT_EQ(r.ErrMsg, "Невозможно установить соединение с сервером");
    // The text passes through the 8-bit code page: Cyrillic survives, other scripts do not.
    r = check({{"iErrCode", 1}, {"strErrMsg", "Ошибка сервиса 中"}});
    EXPECT_EQ(r.ErrMsg, "Ошибка сервиса ?");
}

TEST_F(UpdateCompTest, PrepareFilesAndIniPath)
{
    const std::string app = (dir.path() / "exe" / "quillor").string();
    writeText(dir.path() / "exe" / "_Updrax", "updater");
    chmod((dir.path() / "exe" / "_Updrax").c_str(), 0755);
    const auto copy = dir.path() / "config/Zarvel/quillor/Updrax";

    writeText(dir.path() / "exe" / "quillor.loc", "");
    EXPECT_TRUE(comp.IsZarvelTrader(app));
    EXPECT_EQ(comp.PrepareFiles(app), 0);
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_EQ(comp.GetIniPath(app), (dir.path() / "exe" / "quillor.ini").string());

    std::filesystem::remove(dir.path() / "exe" / "quillor.loc");
    EXPECT_FALSE(comp.IsZarvelTrader(app));
    EXPECT_EQ(comp.PrepareFiles(app), 0);
    EXPECT_EQ(quillor::test::readText(copy), "updater");
    EXPECT_NE(std::filesystem::status(copy).permissions() & std::filesystem::perms::owner_exec,
        std::filesystem::perms::none);
    EXPECT_EQ(comp.GetIniPath(app), (dir.path() / "config/Zarvel/quillor/quillor.ini").string());
    // Missing source: ignored.
    std::filesystem::remove(dir.path() / "exe" / "_Updrax");
    EXPECT_EQ(comp.PrepareFiles(app), 0);
}

TEST_F(UpdateCompTest, SecurityPackageRequestCarriesTheControlDate)
{
    sim.configure({{"update", {{"GetLastSSLPackage", {{"return", "UEsFBg=="}}}}}});
    EXPECT_EQ(comp.GetLastSSLPackage(46000), "UEsFBg==");
    const json r = sim.requests().back();
    EXPECT_EQ(r["operation"], "GetLastSSLPackage");
    EXPECT_EQ(r["params"]["dtControlDate"], "46000");
    EXPECT_EQ(r["types"]["dtControlDate"], "xsd:double");
    EXPECT_EQ(r["params"]["strErrMsg"], "");
}

TEST(UpdateSrv, UnusedOperationsAreCallable)
{
    UpdateSim sim(json {{"update",
        {{"CheckVersion", {{"iErrCode", 2}, {"strErrMsg", "9.9"}, {"return", 7}}},
            {"GetDownloadLink", {{"return", "http://old"}}}}}});
    IUpdateSrv srv(UpdateSrvTransport(sim.base(), "", "", ""));
    std::string msg;
    int code = 0;
    EXPECT_EQ(srv.CheckVersion("Quillor", "1.0", 1, 2, msg, code), 7);
    EXPECT_EQ(msg, "9.9");
    EXPECT_EQ(code, 2);
    EXPECT_EQ(srv.GetDownloadLink("Quillor", 2, msg, code), "http://old");
    const auto requests = sim.requests();
    EXPECT_EQ(requests[0]["params"]["iBaseType"], "1");
    EXPECT_EQ(requests[0]["params"]["iSection"], "2");
    EXPECT_EQ(requests[1]["soapaction"], "\"urn:UpdateSrvIntf-IUpdateSrv#GetDownloadLink\"");
}

} // namespace
