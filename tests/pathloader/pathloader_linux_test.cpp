// The address loader where it stands on Linux only: the proxy key file and its modes, and the
// attempts against the address service simulator (a Python program the test starts).
#include "pathloader/pathloader.h"
#include "pathloader/protect.h"
#include "pathloader/settings_fixture.h"
#include "pathloader/sysproxy.h"
#include "support/update_sim.h"

#include "common/ini.h"
#include "support/closed_port.h"
#include "support/file_modes.h"
#include "support/saved_environment.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

using namespace quillor;
using nlohmann::json;
using quillor::test::PathLoaderSettings;
using quillor::test::ReadText;
using quillor::test::TTempDir;
using quillor::test::TUpdateSim;
using quillor::test::WriteText;

namespace {

using TLines = std::vector<std::string>;

// Attempts against the simulator.
class PathLoaderAttempt : public ::testing::Test {
protected:
    // Timeouts are set through a free function and so apply beyond this fixture's object. The
    // short values let the stall case end in a reasonable time.
    void SetUp() override
    {
        SetPathLoaderTimeouts({std::chrono::seconds(5), std::chrono::seconds(1)});
    }
    // Puts default-constructed timeouts back, so that tests running later in the same process do
    // not inherit the short ones.
    void TearDown() override { SetPathLoaderTimeouts({}); }

    // The menu id is Cyrillic on purpose: the wire check at the end of the endpoint test relies on
    // it to prove the UTF-8 encoding. No proxy is given here.
    TPathLoaderAttemptResult Run(const TLines& endpoints)
    {
        TPathLoaderAttemptInput input;
        input.PathLoaderURL = JoinLines(endpoints);
        input.SoftwareID = "{SW}";
        input.MenuID = "Меню";
        return RunPathLoaderAttempt(input);
    }
};

TEST_F(PathLoaderSettings, PasswordIsStoredProtectedAndOtherLinesKept)
{
    // Comments, a foreign section and an old proxy value are there to show that saving changes its
    // own keys in place and does not rewrite the file from scratch.
    WriteText(Ini(),
        "; the agent's settings\n[LOGS]\ndebugmode=1\n[Proxy]\nProxyServer=old:1\n; keep me\n");
    TPathLoader loader;
    loader.Proxy = "proxy.example:3128";
    loader.ProxyUserName = "ivan";
    loader.ProxyPassword = "Пароль secret";
    SavePathLoaderSettings(loader, Ini());

    const std::string text = ReadText(Ini());
    // Searching for the Latin half of the password is enough to show that it did not reach the
    // file as clear text.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_NE(text.find("; the agent's settings"), std::string::npos);
    EXPECT_NE(text.find("debugmode=1"), std::string::npos);
    EXPECT_NE(text.find("; keep me"), std::string::npos);
    EXPECT_EQ(TIniFile(Ini()).ReadString("Proxy", "ProxyServer", ""), "proxy.example:3128");

    TPathLoader reread;
    LoadPathLoaderSettings(reread, Ini());
    EXPECT_EQ(reread.ProxyPassword, "Пароль secret");
    EXPECT_EQ(reread.ProxyUserName, "ivan");
    // Saving also created the key file; the mask strips the file type's extra bits, so the
    // comparison is exactly with mode 0600.
    EXPECT_EQ(std::filesystem::status(ProtectKeyPath()).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Another user's key (or none) cannot unprotect: the stored text is taken as clear text.
    const std::string stored = TIniFile(Ini()).ReadString("Proxy", "ProxyPassword", "");
    // No key exists at this path, so unprotecting fails. Loading does not report that: the caller
    // receives the protected text itself as the password.
    SetProtectKeyPath(m_dir.Path() / "other" / "proxy.key");
    TPathLoader foreign;
    LoadPathLoaderSettings(foreign, Ini());
    EXPECT_EQ(foreign.ProxyPassword, stored);
}

// The proxy key and the settings that hold the protected password are the user's alone.
TEST_F(PathLoaderSettings, KeyAndSettingsAreTheUsersAloneWhateverTheUmask)
{
    // With a umask of 0 the system removes no permission bits, so the modes checked below are the
    // ones the code itself asks for.
    const test::TScopedUmask open(0);
    // Neither "fresh" nor "data" exists yet, which makes saving create two directory levels; both
    // must come out as 0700, not just the innermost.
    SetProtectKeyPath(m_dir.Path() / "fresh" / "data" / "proxy.key");
    TPathLoader loader;
    loader.Proxy = "proxy:3128";
    loader.ProxyPassword = "secret";
    SavePathLoaderSettings(loader, Ini());
    EXPECT_EQ(test::ModeOf(m_dir.Path() / "fresh"), 0700u);
    EXPECT_EQ(test::ModeOf(m_dir.Path() / "fresh" / "data"), 0700u);
    EXPECT_EQ(test::ModeOf(m_dir.Path() / "fresh" / "data" / "proxy.key"), 0600u);
    // The settings file existed in no form before the save, or was replaced by it; either way it
    // must end as 0600, since it holds the protected password.
    EXPECT_EQ(test::ModeOf(Ini()), 0600u);
}

TEST_F(PathLoaderAttempt, EndpointsTriedInOrderOnlyLastFailureReported)
{
    // Each named endpoint answers in its own way, so one simulator serves every case and a case is
    // just a list of endpoint names in the order to try.
    TUpdateSim sim(json {{"endpoints",
                             {{"ok", {{"mode", "ok"}, {"menu", "Основное"}, {"paths", "b1\tb2"}}},
                                 {"e404", {{"mode", "http:404"}}}, {"e503", {{"mode", "http:503"}}},
                                 {"refuse", {{"mode", "refuse"}, {"msg", "Доступ запрещён"}}},
                                 {"fault", {{"mode", "fault:Internal trouble"}}},
                                 {"reset", {{"mode", "reset"}}}, {"stall", {{"mode", "stall"}}}}},
        {"prefix", "zz"}});
    const quillor::test::TClosedPort closed;
    const std::string refused
        = "http://127.0.0.1:" + std::to_string(closed.port()) + "/scripts/PathLoaderSrv.dll";

    struct TCase {
        std::string name;
        TLines Endpoints;
        bool Ok;
        int Code;
        std::string message; // prefix of the reported message
    };
    // The first success ends the attempt; otherwise the last failure is reported. With 404, then a
    // refused connection, then 503, the result is 503. A fault brings a message but no code of its
    // own, so after a refusal the code stays -1 while the text becomes "Internal trouble". With no
    // usable line, nothing is tried and the code is 0.
    const std::vector<TCase> cases {
        {"404 then success", {sim.Endpoint("e404"), sim.Endpoint("ok")}, true, 0, ""},
        {"blank lines skipped, blanks trimmed", {"", "   ", "  " + sim.Endpoint("ok") + "  "}, true,
            0, ""},
        {"all fail, 503 last", {sim.Endpoint("e404"), refused, sim.Endpoint("e503")}, false, 503,
            "Сервис недоступен"},
        {"refusal", {sim.Endpoint("refuse")}, false, -1, "Доступ запрещён"},
        {"connection refused", {refused}, false, 12029,
            "Невозможно установить соединение с сервером"},
        {"reset", {sim.Endpoint("reset")}, false, 12031, "Соединение с сервером было сброшено"},
        {"fault keeps the previous code", {sim.Endpoint("refuse"), sim.Endpoint("fault")}, false,
            -1, "Internal trouble"},
        {"stall", {sim.Endpoint("stall")}, false, 12002, "The operation timed out - URL:"},
        {"no usable endpoint", {"", " "}, false, 0, "Не задан ни один адрес"},
    };
    for (const TCase& c : cases) {
        const auto result = Run(c.Endpoints);
        EXPECT_EQ(result.Success, c.Ok) << c.name;
        if (c.Ok) {
            EXPECT_EQ(result.Menu, "Основное") << c.name;
            EXPECT_EQ(result.Paths, "b1\tb2") << c.name;
        } else {
            EXPECT_EQ(result.ErrorCode, c.Code) << c.name;
            // A prefix is compared because some messages go on with the address, which holds a
            // port that differs from run to run.
            EXPECT_TRUE(result.ErrorMessage.starts_with(c.message))
                << c.name << ": " << result.ErrorMessage;
        }
    }

    // What went over the wire: the operation, its namespace and action, both inputs in UTF-8.
    const auto requests = sim.Requests();
    // Must stop the test here, since front() on an empty list is undefined.
    ASSERT_FALSE(requests.empty());
    // The simulator keeps requests in order of arrival, so the first belongs to the first case,
    // "404 then success". Reordering the cases would break the path check below.
    const json& first = requests.front();
    EXPECT_EQ(first["operation"], "GetDllPathAndMenu");
    EXPECT_EQ(first["namespace"], "urn:uPathLoaderIntf-IPathLoaderSrv");
    // The quotation marks belong to the header's value, as SOAP 1.1 writes it.
    EXPECT_EQ(first["soapaction"], "\"urn:uPathLoaderIntf-IPathLoaderSrv#GetDllPathAndMenu\"");
    EXPECT_EQ(first["params"]["SoftwareID"], "{SW}");
    EXPECT_EQ(first["params"]["MenuID"], "Меню");
    EXPECT_EQ(first["types"]["MenuID"], "xsd:string");
    EXPECT_EQ(first["content_type"], "text/xml; charset=utf-8");
    // The SOAP suffix is appended to the configured address; settings hold the address without it.
    EXPECT_EQ(first["path"], "/e404/scripts/PathLoaderSrv.dll/soap/IPathLoaderSrv");
}

TEST_F(PathLoaderAttempt, ProxyWithUserAndPassword)
{
    // The login has a Cyrillic letter and a blank, so it passes only if the client encodes it the
    // way the simulator expects.
    TUpdateSim sim(json {
        {"pathloader", {{"menu", "M"}, {"paths", "p1\tp2"}}}, {"proxy_auth", "ivan:Пароль 1"}});
    TPathLoaderAttemptInput input;
    input.PathLoaderURL = sim.Endpoint() + "\r\n";
    input.Proxy = "127.0.0.1:" + std::to_string(sim.Port()); // the simulator is the proxy as well
    input.ProxyUserName = "ivan";
    input.ProxyPassword = "Пароль 1";
    auto result = RunPathLoaderAttempt(input);
    EXPECT_TRUE(result.Success) << result.ErrorMessage;
    EXPECT_TRUE(sim.Requests().back()["path"].get<std::string>().starts_with("http://127.0.0.1:"));

    // The 407 must reach the caller with its translated text, because the dialog picks its proxy
    // advice by that code.
    input.ProxyPassword = "wrong";
    result = RunPathLoaderAttempt(input);
    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.ErrorCode, 407);
    EXPECT_EQ(result.ErrorMessage, "Необходима авторизация прокси");
}

// The stored login belongs to whichever proxy is in use: the one set in the dialog, or the one
// the environment names when none is set.
TEST_F(PathLoaderAttempt, ProxyLoginAppliesToTheEnvironmentsProxyToo)
{
    const test::TSavedEnvironment saved {
        "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "PATH"};
    for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
        unsetenv(name);
    }
    // No desktop proxy: a gsettings that knows nothing.
    TTempDir bin;
    WriteText(bin.Path() / "gsettings", "#!/bin/sh\nexit 1\n");
    std::filesystem::permissions(bin.Path() / "gsettings", std::filesystem::perms::owner_all);
    // The stub's directory comes first, so its gsettings is found before a real one. The system
    // directories stay, since the simulator is started after this and needs its interpreter.
    setenv("PATH", (bin.Path().string() + ":/usr/bin:/bin").c_str(), 1);

    TUpdateSim sim(json {
        {"pathloader", {{"menu", "M"}, {"paths", "p1\tp2"}}}, {"proxy_auth", "ivan:Пароль 1"}});
    const std::string proxy = "127.0.0.1:" + std::to_string(sim.Port()); // the simulator as proxy
    // The login is the same throughout; the cases vary where the proxy comes from. The
    // environment's address is given once with a trailing slash and once without, and both must be
    // understood.
    const struct {
        const char* name;
        std::string Setting; // the dialog's proxy
        std::string Environment; // http_proxy
        std::string Password;
        bool Success;
    } cases[] = {
        {"setting", proxy, "", "Пароль 1", true},
        {"environment", "", "http://" + proxy + "/", "Пароль 1", true},
        {"environment, wrong password", "", "http://" + proxy, "wrong", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable must be removed, not just left alone, or a value from the surrounding loop
        // would decide the case.
        if (c.Environment.empty()) {
            unsetenv("http_proxy");
        } else {
            setenv("http_proxy", c.Environment.c_str(), 1);
        }
        TPathLoaderAttemptInput input;
        input.PathLoaderURL = sim.Endpoint() + "\r\n";
        input.Proxy = c.Setting;
        input.ProxyUserName = "ivan";
        input.ProxyPassword = c.Password;
        const auto result = RunPathLoaderAttempt(input);
        EXPECT_EQ(result.Success, c.Success) << result.ErrorMessage;
        EXPECT_EQ(result.ErrorCode, c.Success ? 0 : 407);
        // Checked for the failing case too: the 407 came from the proxy, so the login was offered
        // to the right place and refused.
        EXPECT_TRUE(
            sim.Requests().back()["path"].get<std::string>().starts_with("http://127.0.0.1:"));
    }
}

TEST_F(PathLoaderAttempt, HttpsEndpointsVerifyTheServerCertificate)
{
    // A self-signed certificate that no system authority vouches for.
    TTempDir tls;
    const std::string cert = (tls.Path() / "c.pem").string();
    const std::string key = (tls.Path() / "k.pem").string();
    RunAndCapture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=127.0.0.1",
        "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2"});
    // Without this stop, a missing openssl would surface later as a puzzling simulator failure.
    ASSERT_TRUE(std::filesystem::exists(cert));
    TUpdateSim sim(json {{"pathloader", {{"menu", "M"}, {"paths", "p1\tp2"}}}},
        {"--tls-cert", cert, "--tls-key", key});
    TPathLoaderAttemptInput input;
    input.PathLoaderURL
        = "https://127.0.0.1:" + std::to_string(sim.Port()) + "/scripts/PathLoaderSrv.dll";
    const auto result = RunPathLoaderAttempt(input);
    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.ErrorCode, inet::kErrorInvalidCA);
    EXPECT_TRUE(result.ErrorMessage.starts_with(
        "The certificate authority is invalid or incorrect - URL:https://"))
        << result.ErrorMessage;
    EXPECT_TRUE(sim.Requests().empty()); // nothing was sent to the unverified server
}

// A broken or hostile service can neither hold a call for ever by trickling its answer nor make
// it hold an answer of any size in memory.
TEST(SoapTransport, TrickledAndOversizedAnswersFail)
{
    // Sizes against the 1 MiB limit set below: 3 << 20 is 3 MiB and must fail, 1 << 19 is 512 KiB
    // and must pass. A chunked answer announces no total length, so there the limit has to be
    // applied while the body is being read.
    TUpdateSim sim(json {{"endpoints",
        {{"trickle", {{"mode", "trickle"}, {"trickle_interval", 0.2}, {"trickle_seconds", 30}}},
            {"huge", {{"mode", "huge"}, {"size", 3 << 20}}},
            {"chunked", {{"mode", "huge"}, {"size", 3 << 20}, {"chunked", true}}},
            {"fits", {{"mode", "huge"}, {"size", 1 << 19}, {"chunked", true}}}}}});
    const struct {
        const char* Endpoint;
        int Code; // 0: answered
    } cases[] = {
        {"trickle", inet::kErrorTimeout},
        {"huge", inet::kErrorInvalidServerResponse},
        {"chunked", inet::kErrorInvalidServerResponse},
        {"fits", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Endpoint);
        TSoapClient client;
        client.Settings.Url = sim.Endpoint(c.Endpoint) + kPathLoaderSoapSuffix;
        client.Settings.ConnectTimeout = std::chrono::seconds(5);
        client.Settings.StallTimeout = std::chrono::seconds(2); // the trickle passes this rule
        // The trickle sends something every 0.2 s for 30 s, so the 2 s stall limit is never
        // reached; this total of 3 s is what ends the call.
        client.Settings.TotalTimeout = std::chrono::seconds(3);
        client.Settings.MaxAnswerSize = 1 << 20;
        try {
            const TSoapResponse answer = client.Call(kPathLoaderNamespace, "GetDllPathAndMenu", {});
            // Reached only when the call returned an answer, so for the three failing endpoints
            // this expectation reports the missing exception.
            EXPECT_EQ(c.Code, 0);
            EXPECT_EQ(answer.Text("Menu"), "M");
        } catch (const ESOAPHTTPException& e) {
            // For "fits" the expected code is 0, so an unexpected exception fails here as well.
            EXPECT_EQ(e.StatusCode, c.Code) << e.what();
            EXPECT_TRUE(std::string(e.what()).starts_with(inet::ErrorText(c.Code))) << e.what();
        }
    }
}

} // namespace
