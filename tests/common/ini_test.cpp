#include "common/ini.h"
#include "support/file_modes.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace quillor {
namespace {

class IniFileTest : public ::testing::Test {
protected:
    std::filesystem::path m_dir = std::filesystem::temp_directory_path()
        / ("quillor-ini-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-"
            + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::path m_file = m_dir / "quillor.ini";

    void SetUp() override { std::filesystem::create_directories(m_dir); }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    void Write(const std::string& text) { std::ofstream(m_file, std::ios::binary) << text; }
    std::string Read()
    {
        std::ifstream in(m_file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(IniFileTest, ReadsIntegersAsBooleansWithDefaults)
{
    Write("; comment\r\n[logs]\r\nDebugMode = "
          "1\r\n[OPTIONS]\r\ncheckupdate=yes\r\nother=\"a;b\"\r\n");
    const TIniFile ini(m_file);
    EXPECT_TRUE(ini.ReadBool("LOGS", "debugmode", false));
    EXPECT_TRUE(ini.ReadBool("OPTIONS", "checkupdate", true)); // not an integer: default
    EXPECT_FALSE(ini.ReadBool("OPTIONS", "checkupdate", false));
    EXPECT_EQ(ini.ReadString("OPTIONS", "other", ""), "a;b");
    EXPECT_EQ(ini.ReadInteger("OPTIONS", "missing", 7), 7);
    EXPECT_EQ(TIniFile(m_dir / "none.ini").ReadInteger("LOGS", "debugmode", 0), 0);
}

TEST_F(IniFileTest, WritingKeepsOtherSectionsAndComments)
{
    Write("; keep me\r\n[Proxy]\r\nHost=old\r\n\r\n[Other]\r\nx=1\r\n");
    TIniFile ini(m_file);
    ini.WriteString("Proxy", "Host", "new");
    ini.WriteString("Proxy", "Port", "3128");
    ini.WriteString("PathLoader", "PathLoaderURLType", "7");
    ini.Save();
    EXPECT_EQ(Read(),
        "; keep me\r\n[Proxy]\r\nHost=new\r\nPort=3128\r\n\r\n[Other]\r\nx=1\r\n\r\n"
        "[PathLoader]\r\nPathLoaderURLType=7\r\n");
}

// Found by fuzzing: with two byte-order marks the first section was not seen when writing, so the
// value went into a second [OPTIONS] that reading after the save did not look at.
TEST_F(IniFileTest, AValueWrittenReadsBackAfterRepeatedByteOrderMarks)
{
    Write("\xEF\xBB\xBF\xEF\xBB\xBF[ OPTIONS ]\r\nx=1\r\n");
    TIniFile ini(m_file);
    EXPECT_EQ(ini.ReadString("OPTIONS", "x", ""), "1");
    ini.WriteString("OPTIONS", "fuzz", "value");
    ini.Save();
    const TIniFile again(m_file);
    EXPECT_EQ(again.ReadString("OPTIONS", "fuzz", ""), "value");
    EXPECT_EQ(again.ReadString("OPTIONS", "x", ""), "1");
}

// Settings may hold a protected proxy password: a saved file is the user's alone, whatever the
// umask, and from the moment it appears under its name.
TEST_F(IniFileTest, ASavedFileIsTheUsersAloneWhateverTheUmask)
{
    const test::TScopedUmask open(0);
    TIniFile ini(m_file);
    ini.WriteString("Proxy", "ProxyPassword", "protected");
    ini.Save();
    EXPECT_EQ(test::ModeOf(m_file), 0600u);
    ini.Save(); // replacing keeps it so
    EXPECT_EQ(test::ModeOf(m_file), 0600u);
}

} // namespace
} // namespace quillor
