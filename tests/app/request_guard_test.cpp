// Who may talk to the agent: the Host rule, the origin list and their settings. The origin
// decisions are in origin_gate_test.cpp; what the listener does with them in http_session_test.cpp.

#include "app/request_guard.h"
#include "app/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace quillor;

TEST(RequestGuard, LoopbackHostNames)
{
    const struct {
        const char* host;
        bool Loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:7755", true},
        {"localhost", true},
        {"LocalHost:7756", true},
        {"[::1]", true},
        {"[::1]:7756", true},
        {" 127.0.0.1:7755 ", true},
        {"", false},
        {"evil.example", false},
        {"evil.example:7755", false},
        {"127.0.0.1.evil.example", false},
        {"localhost.", false},
        {"localhost:", false},
        {"localhost:77x", false},
        {"127.0.0.2", false},
        {"[::1]x", false},
        {"[::1", false},
        {"127.0.0.1@evil.example", false},
        {"0.0.0.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsLoopbackHost(c.host), c.Loopback) << "'" << c.host << "'";
    }
}

TEST(RequestGuard, HostNamesTheOperatorAdds)
{
    // allowedhosts: the same list syntax; an entry with a port admits that port only.
    const auto extra = ParseOriginList("Agent.Corp.Example, signer.local:7755;");
    const struct {
        const char* host;
        bool Allowed;
    } cases[] = {
        {"agent.corp.example", true},
        {"AGENT.corp.example:7756", true},
        {"signer.local:7755", true},
        {"Signer.Local:7755", true},
        {"signer.local", false},
        {"signer.local:7756", false},
        {"corp.example", false},
        {"agent.corp.example.evil", false},
        {"agent.corp.example:x", false},
        {"127.0.0.1:7755", true}, // the loopback names stay
        {"evil.example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsLoopbackHost(c.host, extra), c.Allowed) << "'" << c.host << "'";
        EXPECT_EQ(CheckRequestHost(extra, std::string_view(c.host)).Allowed, c.Allowed) << c.host;
    }
    // A request without Host (HTTP/1.0) is served; an empty one (or two of them) is not.
    EXPECT_TRUE(CheckRequestHost({}, std::nullopt).Allowed);
    EXPECT_FALSE(CheckRequestHost(extra, std::string_view()).Allowed);
    const TGuardVerdict refused = CheckRequestHost({}, std::string_view("rebound.example:7755"));
    EXPECT_NE(refused.Reason.find("rebound.example:7755"), std::string::npos);
}

TEST(RequestGuard, OriginListAndDecision)
{
    EXPECT_TRUE(ParseOriginList("").empty());
    EXPECT_TRUE(ParseOriginList(" , ; ").empty());
    const auto list
        = ParseOriginList("https://Trade.Example/, http://localhost:8080;https://b.example");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], "https://trade.example");

    EXPECT_TRUE(IsOriginAllowed(list, "https://trade.example"));
    EXPECT_TRUE(IsOriginAllowed(list, "HTTPS://TRADE.EXAMPLE"));
    EXPECT_TRUE(IsOriginAllowed(list, "http://localhost:8080"));
    EXPECT_FALSE(IsOriginAllowed(list, "https://trade.example:444"));
    EXPECT_FALSE(IsOriginAllowed(list, "http://trade.example"));
    EXPECT_FALSE(IsOriginAllowed(list, "https://trade.example.evil"));
    EXPECT_FALSE(IsOriginAllowed(list, "null"));
    EXPECT_FALSE(IsOriginAllowed(list, ""));
}

TEST(RequestGuard, SettingsFromTheIniFile)
{
    const auto path = std::filesystem::temp_directory_path()
        / ("quillor-guard-" + std::to_string(::getpid()) + ".ini");
    {
        std::ofstream out(path);
        out << "[OPTIONS]\nallowedorigins=https://a.example, https://b.example/\nmaxbodymb=3\n"
               "maxconnections=7\nallowedhosts=Agent.Example:7755 b.example\n";
    }
    const TSettings set = ReadSettings(path);
    std::filesystem::remove(path);
    EXPECT_EQ(
        set.AllowedOrigins, (std::vector<std::string> {"https://a.example", "https://b.example"}));
    EXPECT_EQ(set.AllowedHosts, (std::vector<std::string> {"agent.example:7755", "b.example"}));
    EXPECT_EQ(set.MaxBodyMb, 3u);
    EXPECT_EQ(set.MaxConnections, 7u);

    const TSettings defaults = ReadSettings(path); // the file is gone
    EXPECT_TRUE(defaults.AllowedOrigins.empty());
    EXPECT_TRUE(defaults.AllowedHosts.empty());
    EXPECT_GE(defaults.MaxBodyMb * 1024 * 1024, 1400ull * 1024 * 1024); // 1 GiB of files in Base64
    EXPECT_GT(defaults.MaxConnections, 100u);
}

TEST(RequestGuard, BodyMemoryBudgetFromTheIniFile)
{
    const auto path = std::filesystem::temp_directory_path()
        / ("quillor-budget-" + std::to_string(::getpid()) + ".ini");
    {
        std::ofstream out(path);
        out << "[OPTIONS]\nmaxbodymemory=300\n";
    }
    EXPECT_EQ(ReadSettings(path).MaxBodyMemoryMb, 300u);
    std::filesystem::remove(path);
    EXPECT_EQ(ReadSettings(path).MaxBodyMemoryMb, 0u); // sized from the machine
}
