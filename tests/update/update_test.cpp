/*
 * Runs the update component against a simulated SOAP service and checks what the user is asked,
 * what is sent and which program is started. Execute checks its required values, asks the service
 * for a version and, on code 2, puts the question to the user; a Yes leads to the download address
 * and the updater's start. The fixture records each side: boxes in the fake UI, starts in
 * m_started, requests in the simulator. These records grow until a test clears them, so a count
 * can span several runs. Some tests need no fixture and call the check, the starter or the service
 * interface directly.
 */
#include "update/updatecomp.h"

#include "support/closed_port.h"
#include "support/inheritable_descriptors.h"
#include "support/update_sim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace quillor;
using nlohmann::json;
using quillor::test::TTempDir;
using quillor::test::TUpdateSim;
using quillor::test::WriteText;

namespace {

struct TBox {
    std::string Text, Title;
    TMsgIcon Icon;
    TMsgButtons Buttons;
};

// Takes the user's place. A yes/no question gets Answer, which starts as No, so a test has to set
// mrYes to get past the question; other boxes are just acknowledged.
class TFakeUI : public IUpdateUI {
public:
    int Answer = mrNo;
    std::vector<TBox> Boxes;
    std::optional<TUpdateCheckInput> SplashInput;
    int MessageBox(const std::string& text, const std::string& title, TMsgIcon icon,
        TMsgButtons buttons) override
    {
        Boxes.push_back({text, title, icon, buttons});
        return buttons == TMsgButtons::mbYesNo ? Answer : mrOk;
    }
    TUpdateCheckResult ShowUpdateSplash(const TUpdateCheckInput& input) override
    {
        SplashInput = input;
        // The check runs inside this call, with no window or extra thread, so its result is ready
        // when the call returns.
        return RunUpdateCheck(input);
    }
};

class UpdateCompTest : public ::testing::Test {
protected:
    // Redirects the configuration root into the temporary folder before the component is used, so
    // the updater is looked up there and not in the user's own settings. Only the exe folder is
    // created here.
    void SetUp() override
    {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        // Copied at once, because setenv may invalidate the pointer from getenv. An unset variable
        // is kept as nullopt, so that TearDown unsets it again instead of leaving it set but
        // empty.
        m_savedConfig = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_CONFIG_HOME", (m_dir.Path() / "config").c_str(), 1);
        std::filesystem::create_directories(m_dir.Path() / "exe");
        m_comp.SetUI(&m_ui);
        m_comp.SoftwareID = "{SW}";
        m_comp.ServerPath = m_sim.Base();
        m_comp.Language = ru;
        m_comp.VersionReader = GoodVersion;
        m_comp.AppPath = [this] { return (m_dir.Path() / "exe" / "quillor").string(); };
        m_comp.ProgramStarter
            = [this](const std::string& program, const std::vector<std::string>& args) {
                  // Reports success without starting anything, so the updater file need not be
                  // executable.
                  m_started.emplace_back(program, args);
                  return true;
              };
    }
    // Succeeds for every key; one other than these two gets an empty value.
    static bool GoodVersion(const std::string& key, std::string& value)
    {
        value = key == "FileVersion" ? "3.2.0.27" : key == "InternalName" ? "Quillor" : "";
        return true;
    }
    void TearDown() override
    {
        if (m_savedConfig) {
            setenv("XDG_CONFIG_HOME", m_savedConfig->c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
    }
    // Sets the replies to the version check and to the request for the download address. Requests
    // recorded earlier survive a new configuration, so three rounds of Service and Execute can be
    // counted together at the end.
    void Service(int code, const std::string& text, const json& link = json::object())
    {
        json config {{"update",
            {{"CheckVersionNew", {{"iErrCode", code}, {"strErrMsg", text}}},
                {"GetDownloadLinkNew", link}}}};
        m_sim.Configure(config);
    }
    // The folder's last part is the InternalName that GoodVersion reports, and Execute looks for
    // Updrax there.
    void InstallUpdater()
    {
        const auto folder = m_dir.Path() / "config/Zarvel/Quillor";
        std::filesystem::create_directories(folder);
        WriteText(folder / "Updrax", "#!/bin/sh\n");
    }

    std::optional<std::string> m_savedConfig;
    // Members are destroyed in reverse order, so m_comp goes before the folder, simulator and UI
    // it was given. Keep it declared after them.
    TTempDir m_dir;
    TUpdateSim m_sim;
    TFakeUI m_ui;
    TUpdateComp m_comp;
    std::vector<std::pair<std::string, std::vector<std::string>>> m_started;
};

// A missing value ends Execute with 2 and one box naming it. The second run restores the version
// reader to get as far as the server address, and by then the box title comes from InternalName.
TEST_F(UpdateCompTest, RequiredValuesAreCheckedInOrder)
{
    m_comp.VersionReader = [](const std::string&, std::string&) { return false; };
    EXPECT_EQ(m_comp.Execute(), 2);
    ASSERT_EQ(m_ui.Boxes.size(), 1u);
    EXPECT_EQ(m_ui.Boxes[0].Text, "Не задан параметр \"InternalName\"");
    EXPECT_EQ(m_ui.Boxes[0].Icon, TMsgIcon::miNone);

    m_comp.VersionReader = GoodVersion;
    m_ui.Boxes.clear();
    m_comp.ServerPath.clear();
    EXPECT_EQ(m_comp.Execute(), 2);
    ASSERT_EQ(m_ui.Boxes.size(), 1u);
    EXPECT_EQ(m_ui.Boxes[0].Text, "Не задан параметр \"ServerPath\"");
    EXPECT_EQ(m_ui.Boxes[0].Title, "Quillor");
    // Covers both runs: the values are checked before a request goes out.
    EXPECT_TRUE(m_sim.Requests().empty());
}

TEST_F(UpdateCompTest, ServiceCodesWithoutAnUpdate)
{
    // Columns: service code, its text, the result of Execute, boxes shown. Codes 0 and 3 end
    // quietly with 0, even though 3 brings a text; 1 shows its text as an error; 2 asks, and the
    // answer No gives 2 as well.
    const std::vector<std::tuple<int, std::string, int, size_t>> cases {{0, "", 0, 0},
        {3, "whatever", 0, 0}, {1, "Сервис на обслуживании", 2, 1}, {2, "3.3.0.0", 2, 1}};
    for (const auto& [code, text, result, boxes] : cases) {
        Service(code, text);
        m_ui.Boxes.clear();
        m_ui.Answer = mrNo;
        EXPECT_EQ(m_comp.Execute(), result) << code;
        ASSERT_EQ(m_ui.Boxes.size(), boxes) << code;
        if (code == 1) {
            EXPECT_EQ(m_ui.Boxes[0].Text, text);
            EXPECT_EQ(m_ui.Boxes[0].Icon, TMsgIcon::miError);
        }
        if (code == 2) {
            EXPECT_EQ(m_ui.Boxes[0].Text, "Версия программы устарела. Обновить программу?");
            EXPECT_EQ(m_ui.Boxes[0].Buttons, TMsgButtons::mbYesNo);
            // With code 2 the message field carries no error but the new version, which the
            // component keeps.
            EXPECT_EQ(m_comp.FActVersion, "3.3.0.0");
        }
    }
    EXPECT_EQ(m_sim.Operations("GetDownloadLinkNew"), 0); // "No" asks for no download address
    EXPECT_TRUE(m_started.empty());
    // The first request belongs to the code 0 round. Parameters are recorded as text, hence "0"
    // for an integer.
    const json first = m_sim.Requests().front();
    EXPECT_EQ(first["soapaction"], "\"urn:UpdateSrvIntf-IUpdateSrv#CheckVersionNew\"");
    EXPECT_EQ(first["path"], "/soap/IUpdateSrv");
    EXPECT_EQ(first["params"]["strSoftwareID"], "{SW}");
    EXPECT_EQ(first["params"]["strVersion"], "3.2.0.27");
    EXPECT_EQ(first["params"]["iErrCode"], "0");
    EXPECT_EQ(first["types"]["iErrCode"], "xsd:int");
}

TEST_F(UpdateCompTest, AcceptedUpdateStartsTheUpdaterWithItsArguments)
{
    struct TCase {
        std::string Proxy, User, Pass;
        std::vector<std::string> ProxyArgs; // arguments 4 to 7
    };
    // The simulator doubles as the HTTP proxy, so the calls really go through the given proxy.
    const std::string port = std::to_string(m_sim.Port());
    // The first case must keep its proxy, because the last check of this test reads the first
    // request. A missing proxy part is passed as one space and a missing port as 0, so the later
    // arguments keep their positions.
    const std::vector<TCase> cases {
        {"127.0.0.1:" + port, "", "", {"127.0.0.1", port, " ", " "}},
        {"", "", "", {" ", "0", " ", " "}},
        {"127.0.0.1:" + port, "u", "p w", {"127.0.0.1", port, "u", "p w"}},
    };
    InstallUpdater();
    for (const TCase& c : cases) {
        Service(2, "3.3.0.0", {{"return", "https://dl.zarvel.test/Quillor 3.3.zip"}});
        m_ui.Answer = mrYes;
        m_started.clear();
        m_comp.ProxyServer = c.Proxy;
        m_comp.ProxyUser = c.User;
        m_comp.ProxyPass = c.Pass;
        ASSERT_EQ(m_comp.Execute(), 1) << c.Proxy;
        ASSERT_EQ(m_started.size(), 1u);
        EXPECT_EQ(m_started[0].first, (m_dir.Path() / "config/Zarvel/Quillor/Updrax").string());
        std::vector<std::string> expected {"Quillor", "3.2.0.27", "3.3.0.0"};
        expected.insert(expected.end(), c.ProxyArgs.begin(), c.ProxyArgs.end());
        expected.push_back((m_dir.Path() / "exe").string() + "/");
        expected.push_back("https://dl.zarvel.test/Quillor 3.3.zip");
        expected.push_back("ru");
        EXPECT_EQ(m_started[0].second, expected) << c.Proxy;
    }
    // The download address was asked with the check's text and code as the var values.
    for (const auto& r : m_sim.Requests()) {
        if (r["operation"] == "GetDownloadLinkNew") {
            EXPECT_EQ(r["params"]["strErrMsg"], "3.3.0.0");
            EXPECT_EQ(r["params"]["iErrCode"], "2");
            EXPECT_EQ(r["params"]["strSoftwareID"], "{SW}");
        }
    }
    EXPECT_EQ(m_sim.Operations("GetDownloadLinkNew"), 3);
    // A client sends the full address to an HTTP proxy; a direct call would show only the path
    // /soap/IUpdateSrv.
    EXPECT_TRUE(m_sim.Requests().front()["path"].get<std::string>().starts_with(
        "http://")); // via the proxy
}

TEST_F(UpdateCompTest, UpdaterGetsItsArgumentsAsAVectorWithoutAShell)
{
    const auto folder = m_dir.Path() / "config/Zarvel/Quillor";
    std::filesystem::create_directories(folder);
    const auto record = m_dir.Path() / "args.txt";
    // Each argument gets its own bracketed line, so a split or joined one would show. The script
    // fills a .tmp file and then renames it, so a record that exists is complete.
    WriteText(folder / "Updrax",
        "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " + record.string()
            + ".tmp\nmv " + record.string() + ".tmp " + record.string() + "\n");
    // Here the file is really started, so it needs the execute permission.
    chmod((folder / "Updrax").c_str(), 0755);
    m_comp.ProgramStarter = &StartDetachedProgram;
    // A shell would split this at the space, end the command at the semicolon and create the file
    // pwned. Passed as one vector element, it arrives unchanged.
    const std::string url = "http://dl.test/a b;$(touch " + (m_dir.Path() / "pwned").string() + ")";
    Service(2, "3.3.0.0", {{"return", url}});
    m_ui.Answer = mrYes;
    ASSERT_EQ(m_comp.Execute(), 1);
    // A detached program gives nothing to wait on, so the file is polled: 400 rounds of 25 ms,
    // about 10 seconds at most.
    for (int i = 0; i < 400 && !std::filesystem::exists(record); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(quillor::test::ReadText(record),
        "[Quillor]\n[3.2.0.27]\n[3.3.0.0]\n[ ]\n[0]\n[ ]\n[ ]\n[" + (m_dir.Path() / "exe").string()
            + "/]\n[" + url + "]\n[ru]\n");
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path() / "pwned"));
}

// The updater outlives the agent: whatever it inherited (the listening sockets above all) would
// stay open after the agent ends and keep an agent started again from binding its ports.
TEST(UpdaterStart, TheUpdaterGetsNoDescriptorOfTheAgent)
{
    // Must stay alive across the start below, so that there are descriptors the child could
    // inherit.
    const quillor::test::TInheritableDescriptors agentDescriptors;
    TTempDir dir;
    const auto report = dir.Path() / "descriptors.txt";
    auto command = quillor::test::DescriptorReportCommand();
    command.push_back(report.string());
    ASSERT_TRUE(StartDetachedProgram(
        command.front(), std::vector<std::string>(command.begin() + 1, command.end())));
    for (int i = 0; i < 400 && !std::filesystem::exists(report); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(
        quillor::test::ReadText(report), quillor::test::TInheritableDescriptors::CleanReport());
}

// Two failures after a Yes, reported differently: a missing updater file gives a second box and
// the result 2, while a refused download address leaves Execute as an exception.
TEST_F(UpdateCompTest, AcceptedUpdateFailures)
{
    Service(2, "3.3.0.0", {{"return", "http://dl"}});
    m_ui.Answer = mrYes;
    EXPECT_EQ(m_comp.Execute(), 2);
    ASSERT_EQ(m_ui.Boxes.size(), 2u);
    EXPECT_EQ(m_ui.Boxes[1].Text,
        "Невозможно найти файл: " + (m_dir.Path() / "config/Zarvel/Quillor/Updrax").string());
    EXPECT_EQ(m_ui.Boxes[1].Icon, TMsgIcon::miError);
    EXPECT_TRUE(m_started.empty());

    InstallUpdater();
    m_comp.ProxyServer = m_comp.ProxyUser = m_comp.ProxyPass
        = ""; // the daily check assigns them before every run
    Service(2, "3.3.0.0", {{"iErrCode", 4}, {"strErrMsg", "Ссылка недоступна"}});
    try {
        m_comp.Execute();
        ADD_FAILURE() << "a refused download address must be raised";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Ссылка недоступна");
    }
    EXPECT_TRUE(m_started.empty());
}

TEST(UpdateCheck, TransportFailuresAndTexts)
{
    TUpdateSim sim;
    auto check = [&](const json& behaviour, const std::string& url = "") {
        sim.Configure({{"update", {{"CheckVersionNew", behaviour}}}});
        return RunUpdateCheck({"{SW}", "1.0", url.empty() ? sim.Base() : url, "", "", ""});
    };
    auto r = check({{"iErrCode", 2}, {"strErrMsg", "3.3.0.0"}});
    EXPECT_EQ(r.ErrCode, 2);
    EXPECT_EQ(r.ErrMsg, "3.3.0.0");
    // A failed call does not throw here but becomes code 1 with a text: a fixed phrase for an HTTP
    // status, the service's own words for a SOAP fault.
    r = check({{"mode", "http:502"}});
    EXPECT_EQ(r.ErrCode, 1);
    EXPECT_EQ(r.ErrMsg, "Некорректный шлюз");
    r = check({{"mode", "http:400"}});
    EXPECT_EQ(r.ErrMsg, "Некорректный запрос");
    r = check({{"mode", "fault:Service busy"}});
    EXPECT_EQ(r.ErrCode, 1);
    EXPECT_EQ(r.ErrMsg, "Service busy");
    const quillor::test::TClosedPort closed;
    r = check({}, "http://127.0.0.1:" + std::to_string(closed.port()));
    EXPECT_EQ(r.ErrCode, 1);
    EXPECT_EQ(r.ErrMsg, "Невозможно установить соединение с сервером");
    // The text passes through the 8-bit code page: Cyrillic survives, other scripts do not.
    r = check({{"iErrCode", 1}, {"strErrMsg", "Ошибка сервиса 中"}});
    EXPECT_EQ(r.ErrMsg, "Ошибка сервиса ?");
}

TEST_F(UpdateCompTest, PrepareFilesAndIniPath)
{
    const std::string app = (m_dir.Path() / "exe" / "quillor").string();
    WriteText(m_dir.Path() / "exe" / "_Updrax", "updater");
    chmod((m_dir.Path() / "exe" / "_Updrax").c_str(), 0755);
    const auto copy = m_dir.Path() / "config/Zarvel/quillor/Updrax";

    WriteText(m_dir.Path() / "exe" / "quillor.loc", "");
    EXPECT_TRUE(m_comp.IsZarvelTrader(app));
    EXPECT_EQ(m_comp.PrepareFiles(app), 0);
    // Has to be checked before the second half, which creates this file.
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_EQ(m_comp.GetIniPath(app), (m_dir.Path() / "exe" / "quillor.ini").string());

    // The .loc file beside the program decides: with it the ini path stays beside the program and
    // nothing is copied; without it both move to the configuration folder, which PrepareFiles
    // creates itself.
    std::filesystem::remove(m_dir.Path() / "exe" / "quillor.loc");
    EXPECT_FALSE(m_comp.IsZarvelTrader(app));
    EXPECT_EQ(m_comp.PrepareFiles(app), 0);
    EXPECT_EQ(quillor::test::ReadText(copy), "updater");
    EXPECT_NE(std::filesystem::status(copy).permissions() & std::filesystem::perms::owner_exec,
        std::filesystem::perms::none);
    EXPECT_EQ(
        m_comp.GetIniPath(app), (m_dir.Path() / "config/Zarvel/quillor/quillor.ini").string());
    // Missing source: ignored.
    std::filesystem::remove(m_dir.Path() / "exe" / "_Updrax");
    EXPECT_EQ(m_comp.PrepareFiles(app), 0);
}

TEST_F(UpdateCompTest, SecurityPackageRequestCarriesTheControlDate)
{
    m_sim.Configure({{"update", {{"GetLastSSLPackage", {{"return", "UEsFBg=="}}}}}});
    // The package comes back as the text the service sent, not decoded.
    EXPECT_EQ(m_comp.GetLastSSLPackage(46000), "UEsFBg==");
    const json r = m_sim.Requests().back();
    EXPECT_EQ(r["operation"], "GetLastSSLPackage");
    EXPECT_EQ(r["params"]["dtControlDate"], "46000");
    EXPECT_EQ(r["types"]["dtControlDate"], "xsd:double");
    EXPECT_EQ(r["params"]["strErrMsg"], "");
}

TEST(UpdateSrv, UnusedOperationsAreCallable)
{
    TUpdateSim sim(json {{"update",
        {{"CheckVersion", {{"iErrCode", 2}, {"strErrMsg", "9.9"}, {"return", 7}}},
            {"GetDownloadLink", {{"return", "http://old"}}}}}});
    IUpdateSrv srv(UpdateSrvTransport(sim.Base(), "", "", ""));
    std::string msg;
    int code = 0;
    EXPECT_EQ(srv.CheckVersion("Quillor", "1.0", 1, 2, msg, code), 7);
    EXPECT_EQ(msg, "9.9");
    EXPECT_EQ(code, 2);
    // msg and code go in as well as out, so this call starts with the values the previous one
    // left, "9.9" and 2.
    EXPECT_EQ(srv.GetDownloadLink("Quillor", 2, msg, code), "http://old");
    const auto requests = sim.Requests();
    EXPECT_EQ(requests[0]["params"]["iBaseType"], "1");
    EXPECT_EQ(requests[0]["params"]["iSection"], "2");
    EXPECT_EQ(requests[1]["soapaction"], "\"urn:UpdateSrvIntf-IUpdateSrv#GetDownloadLink\"");
}

} // namespace
