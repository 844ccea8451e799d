#include "app/commands.h"
#include "app/http_server.h"
#include "app/json_writer.h"
#include "app/params.h"
#include "app/request_handler.h"
#include "app/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace quillor;

TEST(SplitParams, Table)
{
    struct TCase {
        std::string Text;
        std::vector<std::string> Lines;
    };
    const std::vector<TCase> cases = {
        {"", {}},
        {"A=1", {"A=1"}},
        {"A=1~a7d@", {"A=1"}},
        {"A=1~a7d@~a7d@B=2", {"A=1", "", "B=2"}},
        {"~a7d@", {""}},
        {"A=x~a7d~a7d@B", {"A=x~a7d", "B"}},
        {"STRING=a~a7d@b~a7d@", {"STRING=a", "b"}},
    };
    std::vector<std::string> lines {"stale"};
    std::vector<std::string_view> views {"stale"};
    for (const auto& c : cases) {
        SplitParams(c.Text, lines);
        EXPECT_EQ(lines, c.Lines) << c.Text;
        SplitParams(c.Text, views); // the handler's form: views into the text
        EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), c.Lines) << c.Text;
    }
}

TEST(ParamValue, NamesWithoutCaseValuesWhole)
{
    const std::vector<std::string> lines = {"noequals", "idcert=a=b", "IDCERT=second", "Пароль=x",
        " STRING=spaced", "STRING= v ", "EMPTY="};
    EXPECT_EQ(ParamValue(lines, "IDCERT"), "a=b");
    EXPECT_EQ(ParamValue(lines, "пароль"), "x"); // Cyrillic names compare without case too
    EXPECT_EQ(ParamValue(lines, "STRING"), " v ");
    EXPECT_EQ(ParamValue(lines, "EMPTY"), "");
    EXPECT_EQ(ParamValue(lines, "MISSING"), "");
    EXPECT_EQ(ParamValue(lines, "noequals"), "");
    const std::vector<std::string_view> views(lines.begin(), lines.end());
    for (const char* name : {"IDCERT", "пароль", "STRING", "EMPTY", "MISSING", "noequals"}) {
        EXPECT_EQ(ParamValue(views, name), ParamValue(lines, name)) << name;
    }
}

TEST(TakeParamValue, SameValueAsParamValueLargeOneKeptInPlace)
{
    const std::string large(3 << 20, 'x');
    // Short texts live inside the string object, long ones on the heap: both must come out right.
    const std::vector<std::string> texts
        = {"IDCERT=1~a7d@STRING=ab~a7d@TIMESTAMP=", "STRING=", "A=1", "",
            "string=first~a7d@STRING=second",
            "IDCERT=" + std::string(40, 'c') + "~a7d@STRING=" + large + "~a7d@TIMESTAMP=45000,5"};
    for (const auto& text : texts) {
        std::vector<std::string_view> lines;
        SplitParams(text, lines);
        const std::string expected = ParamValue(lines, "STRING");
        std::string consumed = text;
        SplitParams(consumed, lines);
        const char* buffer = consumed.data();
        const std::string taken = TakeParamValue(std::move(consumed), lines, "STRING");
        EXPECT_EQ(taken, expected) << text.substr(0, 60);
        EXPECT_TRUE(lines.empty());
        if (taken.size() == large.size()) {
            EXPECT_EQ(taken.data(), buffer); // moved, not copied
        }
    }
}

TEST(JsonText, EscapesAndOrder)
{
    nlohmann::ordered_json answer;
    answer["z"] = "a/b\"c\\d\b\f\n\r\t\x01\x7f é";
    answer["a"] = true;
    answer["n"] = 42;
    answer["list"] = nlohmann::ordered_json::array({"x", false});
    answer["inner"] = nlohmann::ordered_json::object({{"k", "v"}});
    EXPECT_EQ(JsonText(answer),
        "{\"z\":\"a\\/b\\\"c\\\\d\\b\\f\\n\\r\\t\\u0001\x7f "
        "é\",\"a\":true,\"n\":42,\"list\":[\"x\",false],"
        "\"inner\":{\"k\":\"v\"}}");
    EXPECT_EQ(JsonText(nlohmann::ordered_json::object()), "{}");
}

TEST(Commands, RecognitionNeedsTheExactUpperCasedPath)
{
    ASSERT_NE(FindCommand("/GETCERTS"), nullptr);
    EXPECT_EQ(FindCommand("/SIGNSTRINGIDCARD")->Class, ccIdCard);
    EXPECT_EQ(FindCommand("/GENERATEKEYS")->Class, ccService);
    EXPECT_EQ(FindCommand("/LOADATTRCERTIFICATE")->Class, ccCertificate);
    for (const char* path : {"/getcerts", "GETCERTS", "/GETCERTS/", "/GETCERTS.JSON", "", "/"}) {
        EXPECT_EQ(FindCommand(path), nullptr) << path;
    }
}

TEST(RequestId, Shape)
{
    for (int i = 0; i < 50; ++i) {
        const std::string tls = MakeRequestId(true);
        const std::string plain = MakeRequestId(false);
        ASSERT_EQ(tls.rfind("#S", 0), 0u);
        ASSERT_EQ(plain.rfind("#N", 0), 0u);
        const long long n = std::stoll(tls.substr(2));
        EXPECT_GE(n, 0);
        EXPECT_LE(n, 2147483646);
    }
    EXPECT_NE(MakeRequestId(true), MakeRequestId(true));
}

TEST(HttpHelpers, TargetAndContentType)
{
    EXPECT_EQ(
        SplitTarget("/A%20B?x=%20&y"), std::make_pair(std::string("/A B"), std::string("x=%20&y")));
    EXPECT_EQ(SplitTarget("/bad%zz%4"), std::make_pair(std::string("/bad%zz%4"), std::string()));
    EXPECT_TRUE(IsFormUrlEncoded("application/x-www-form-urlencoded"));
    EXPECT_TRUE(IsFormUrlEncoded(" Application/X-WWW-Form-Urlencoded ; charset=UTF-8"));
    EXPECT_FALSE(IsFormUrlEncoded("text/plain"));
    EXPECT_FALSE(IsFormUrlEncoded("application/x-www-form-urlencoded-not"));
    EXPECT_FALSE(IsFormUrlEncoded(""));
}

class SettingsFile : public ::testing::Test {
protected:
    std::filesystem::path m_dir = std::filesystem::temp_directory_path()
        / ("quillor-settings-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(m_dir); }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    TSettings Read(const std::string& text)
    {
        const auto path = m_dir / "quillor.ini";
        std::ofstream(path) << text;
        return ReadSettings(path);
    }
};

TEST_F(SettingsFile, IntegersAsBooleansAndDefaults)
{
    struct TCase {
        std::string Text;
        bool Debug;
        bool Check;
    };
    const std::vector<TCase> cases = {
        {"", false, true}, {"[LOGS]\ndebugmode=1\n[OPTIONS]\ncheckupdate=0\n", true, false},
        {"[logs]\nDebugMode=-5\n[Options]\nCHECKUPDATE=7\n", true, true},
        {"[LOGS]\ndebugmode=yes\n[OPTIONS]\ncheckupdate=off\n", false,
            true}, // not integers: defaults
        {"[LOGS]\ndebugmode=\n[OPTIONS]\ncheckupdate=1.0\n", false, true},
        {"[OPTIONS]\ndebugmode=1\n[LOGS]\ncheckupdate=0\n", false, true}, // wrong sections
    };
    for (const auto& c : cases) {
        const TSettings s = Read(c.Text);
        EXPECT_EQ(s.DebugMode, c.Debug) << c.Text;
        EXPECT_EQ(s.CheckUpdate, c.Check) << c.Text;
    }
    EXPECT_EQ(Read("").CodePage, "windows-1251");
    EXPECT_EQ(Read("[OPTIONS]\ncodepage=koi8-r\n").CodePage, "koi8-r");
    EXPECT_FALSE(ReadSettings(m_dir / "missing.ini").DebugMode);
}

TEST(CommandLine, OverridesAndErrors)
{
    const TCommandLine defaults = ParseCommandLine({});
    EXPECT_FALSE(defaults.Headless);
    EXPECT_EQ(defaults.HttpPort, 7755);
    EXPECT_EQ(defaults.HttpsPort, 7756);
    EXPECT_FALSE(defaults.ExeDir);

    const TCommandLine c = ParseCommandLine({"--headless", "--http-port", "1000",
        "--https-port=1001", "--exe-dir", "/x", "--read-timeout", "3"});
    EXPECT_TRUE(c.Headless);
    EXPECT_EQ(c.HttpPort, 1000);
    EXPECT_EQ(c.HttpsPort, 1001);
    EXPECT_EQ(*c.ExeDir, "/x");
    EXPECT_EQ(c.ReadTimeout, std::chrono::seconds(3));

    for (const std::vector<std::string>& bad :
        std::vector<std::vector<std::string>> {{"--http-port"}, {"--http-port", "70000"},
            {"--https-port", "x"}, {"--bogus"}, {"--exe-dir", ""}, {"--read-timeout", "0"}}) {
        EXPECT_THROW(ParseCommandLine(bad), std::invalid_argument) << bad[0];
    }
}
