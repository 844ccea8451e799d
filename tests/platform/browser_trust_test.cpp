// Trust in the browsers' NSS databases with Debian's certutil, on a home folder made up for the
// test: Chromium's database (made when missing) and Firefox profiles of the classic, snap and
// flatpak kinds, as their profiles.ini files list them.
#include "platform/browser_trust.h"
#include "platform/loopback_tls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <tuple>

namespace fs = std::filesystem;
using namespace quillor;
using namespace quillor::platform;

namespace {

class BrowserTrust : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ProgramOnPath("certutil")) {
            GTEST_SKIP() << "certutil is missing (Debian package libnss3-tools)";
        }
        m_home = fs::temp_directory_path()
            / ("quillor-trust-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_home);
        fs::create_directories(m_home);
    }
    void TearDown() override
    {
        if (!m_home.empty()) {
            fs::remove_all(m_home);
        }
    }

    // A Firefox profile folder with its own certificate database (as Firefox leaves it).
    fs::path Profile(const fs::path& folder, bool withDatabase = true)
    {
        fs::create_directories(folder);
        if (withDatabase) {
            const auto made = RunProgram(
                {"certutil", "-N", "-d", "sql:" + folder.string(), "--empty-password"});
            EXPECT_EQ(made.ExitCode, 0) << made.Output;
        }
        return folder;
    }

    // nickname -> trust flags of a database.
    std::map<std::string, std::string> Listed(const fs::path& folder)
    {
        const auto listed = RunProgram({"certutil", "-L", "-d", "sql:" + folder.string()});
        EXPECT_EQ(listed.ExitCode, 0) << listed.Output;
        std::map<std::string, std::string> result;
        std::istringstream lines(listed.Output);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind(kTrustNicknamePrefix, 0) == 0) {
                const auto blank = line.find_last_not_of(" \t");
                const auto end = line.find_last_of(" \t", blank);
                std::string nickname = line.substr(0, end);
                nickname.erase(nickname.find_last_not_of(" \t") + 1);
                result[nickname] = line.substr(end + 1, blank - end);
            }
        }
        return result;
    }

    // A fresh loopback CA (a new pair of TLS files) in a folder of its own.
    fs::path NewCa(const std::string& name)
    {
        const fs::path folder = m_home / "tls" / name;
        EXPECT_TRUE(CreateLoopbackTlsFiles(folder));
        return folder / kLoopbackChainFile;
    }

    // The three kinds of Firefox profile folders and the profile of each kind that exists.
    void MakeFirefoxProfiles()
    {
        const fs::path classic = m_home / ".mozilla" / "firefox";
        Profile(classic / "abcd.default-release");
        Profile(m_home / "elsewhere" / "work");
        Profile(classic / "fresh.never-started", false);
        std::ofstream(classic / "profiles.ini")
            << "[Install4F96D1932A9F858E]\nDefault=abcd.default-release\n\n"
               "[Profile0]\nName=default-release\nIsRelative=1\nPath=abcd.default-release\n\n"
               "[Profile1]\nName=work\nIsRelative=0\nPath="
            << (m_home / "elsewhere" / "work").string()
            << "\n\n[Profile2]\nName=fresh\nIsRelative=1\nPath=fresh.never-started\n\n"
               "[Profile3]\nName=gone\nIsRelative=1\nPath=deleted.profile\n\n"
               "[General]\nStartWithLastProfile=1\nVersion=2\n";
        const fs::path snap = m_home / "snap" / "firefox" / "common" / ".mozilla" / "firefox";
        Profile(snap / "s1.default");
        std::ofstream(snap / "profiles.ini") << "[Profile0]\nName=default\nPath=s1.default\n";
        const fs::path flatpak
            = m_home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox";
        Profile(flatpak / "f1.default");
        std::ofstream(flatpak / "profiles.ini")
            << "[Profile0]\r\nName=default\r\nIsRelative=1\r\nPath=f1.default\r\n";
    }

    fs::path m_home;
};

std::string NicknameOf(const fs::path& caFile)
{
    std::ifstream in(caFile, std::ios::binary);
    return TrustNickname(CertificateSha256(
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())));
}

std::vector<TTrustOutcome> Outcomes(const std::vector<TTrustChange>& changes)
{
    std::vector<TTrustOutcome> result;
    for (const auto& change : changes) {
        result.push_back(change.Outcome);
    }
    return result;
}

} // namespace

TEST_F(BrowserTrust, FindsChromiumAndEveryListedFirefoxProfile)
{
    MakeFirefoxProfiles();
    const auto databases = FindNssDatabases(m_home);
    std::vector<std::tuple<TBrowserKind, std::string, std::string, fs::path>> found;
    for (const auto& database : databases) {
        found.emplace_back(database.Browser, database.Name, database.Variant, database.Folder);
    }
    const fs::path classic = m_home / ".mozilla" / "firefox";
    const decltype(found) expected = {
        {bkChromium, "", "", m_home / ".pki" / "nssdb"},
        {bkFirefox, "default-release", "", classic / "abcd.default-release"},
        {bkFirefox, "work", "", m_home / "elsewhere" / "work"},
        {bkFirefox, "fresh", "", classic / "fresh.never-started"},
        {bkFirefox, "default", "snap",
            m_home / "snap" / "firefox" / "common" / ".mozilla" / "firefox" / "s1.default"},
        {bkFirefox, "default", "flatpak",
            m_home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox"
                / "f1.default"},
    };
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(databases[0].CreateIfMissing);
    EXPECT_FALSE(databases[1].CreateIfMissing);
}

TEST_F(BrowserTrust, TrustUntrustAndANewCaReplacingTheOld)
{
    MakeFirefoxProfiles();
    const fs::path ca = NewCa("first");
    const std::string nickname = NicknameOf(ca);

    const auto first = TBrowserTrust(m_home).Trust(ca);
    EXPECT_EQ(Outcomes(first),
        (std::vector<TTrustOutcome> {toAdded, toAdded, toAdded, toSkipped, toAdded, toAdded}));
    EXPECT_TRUE(first[0].Created); // ~/.pki/nssdb was made for it
    EXPECT_FALSE(first[1].Created);
    EXPECT_FALSE(NssDatabaseExists(m_home / ".mozilla" / "firefox" / "fresh.never-started"));
    for (const auto& change : first) {
        if (change.Outcome == toAdded) {
            EXPECT_EQ(Listed(change.Database.Folder),
                (std::map<std::string, std::string> {{nickname, "C,,"}}))
                << change.Database.Folder;
        }
    }
    EXPECT_NE(DescribeTrustChange(first[0]).find("trusted now (certificate database created)"),
        std::string::npos);

    // Again: nothing changes.
    EXPECT_EQ(Outcomes(TBrowserTrust(m_home).Trust(ca)),
        (std::vector<TTrustOutcome> {toAlreadyTrusted, toAlreadyTrusted, toAlreadyTrusted,
            toSkipped, toAlreadyTrusted, toAlreadyTrusted}));

    // The TLS files were made again: the new CA takes the old one's place.
    const fs::path second = NewCa("second");
    const std::string secondNickname = NicknameOf(second);
    ASSERT_NE(secondNickname, nickname);
    const auto replaced = TBrowserTrust(m_home).Trust(second);
    EXPECT_EQ(replaced[0].Outcome, toAdded);
    EXPECT_EQ(replaced[0].OlderRemoved, 1);
    EXPECT_EQ(Listed(m_home / ".pki" / "nssdb"),
        (std::map<std::string, std::string> {{secondNickname, "C,,"}}));

    const auto removed = TBrowserTrust(m_home).Untrust();
    EXPECT_EQ(Outcomes(removed),
        (std::vector<TTrustOutcome> {
            toRemoved, toRemoved, toRemoved, toNotPresent, toRemoved, toRemoved}));
    for (const auto& change : removed) {
        if (NssDatabaseExists(change.Database.Folder)) {
            EXPECT_TRUE(Listed(change.Database.Folder).empty()) << change.Database.Folder;
        }
    }
    EXPECT_EQ(Outcomes(TBrowserTrust(m_home).Untrust()),
        (std::vector<TTrustOutcome> {
            toNotPresent, toNotPresent, toNotPresent, toNotPresent, toNotPresent, toNotPresent}));
}

TEST_F(BrowserTrust, UntrustMakesNoDatabaseAndAMissingCertutilIsSaid)
{
    EXPECT_EQ(Outcomes(TBrowserTrust(m_home).Untrust()), std::vector<TTrustOutcome> {toNotPresent});
    EXPECT_FALSE(fs::exists(m_home / ".pki" / "nssdb" / "cert9.db"));

    const auto missing = [](const std::vector<std::string>& args) {
        return RunProgram({"quillor-no-such-program-" + args[0]});
    };
    const auto failed = TBrowserTrust(m_home, missing).Trust(NewCa("any"));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Outcome, toFailed);
    EXPECT_EQ(failed[0].Detail, "certutil is not installed (Debian package libnss3-tools)");
}
