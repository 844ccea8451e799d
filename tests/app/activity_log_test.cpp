#include "app/activity_log.h"
#include "app/ui.h"
#include "common/text.h"
#include "support/file_modes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace quillor;

namespace {

// The window's time stamps are in the user's locale: the tests fix it, before anything reads it,
// so that the expected stamps can be written out.
const bool kFixedLocale = ::setenv("LC_ALL", "C.UTF-8", 1) == 0;

struct TLine {
    std::string Stamp;
    std::string message;
    unsigned kind;
};

class TRecordingShell final : public IShellUI {
public:
    std::vector<TLine> Lines;
    IMainThreadDispatcher& Dispatcher() override { return m_queue; }
    void SetCallbacks(TShellCallbacks) override { }
    void SetCaption(const std::string&, const std::string&) override { }
    void AddLogLine(const std::string& stamp, const std::string& message, unsigned kind) override
    {
        Lines.insert(
            Lines.begin(), {stamp, message, kind}); // newest first, as the window shows them
    }
    void HideTrayIcon() override { }
    void ShowStartupError(const std::string&, const std::string&) override { }
    int Run() override { return 0; }
    void Quit() override { }

private:
    TQueueDispatcher m_queue;
};

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return EncodeDateTime({y, mo, d, h, mi, s, ms});
}

} // namespace

class LogFolder : public ::testing::Test {
protected:
    std::filesystem::path root
        = std::filesystem::temp_directory_path() / ("quillor-log-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(root); }
    void TearDown() override { std::filesystem::remove_all(root); }
};

TEST_F(LogFolder, FileEntriesAreUtf16LeWithCrLfAndTheMidnightRule)
{
    TLogFileWriter writer(root / "deep" / "Logs");
    writer.WriteLogIntoFile("первая\r\nстрока", At(2025, 12, 14, 9, 5, 7));
    writer.WriteLogIntoFile("midnight", At(2025, 12, 14, 0, 0, 0));
    writer.WriteLogIntoFile("almost", At(2025, 12, 14, 0, 0, 0, 1));
    writer.WriteLogIntoFile("next day", At(2025, 12, 15, 23, 59, 59));

    const std::string first = ReadFile(root / "deep" / "Logs" / "14.12.2025.txt");
    EXPECT_EQ(first,
        Utf8ToUtf16le("14.12.2025 9:05:07 первая\r\nстрока\r\n14.12.2025 midnight\r\n14.12.2025 "
                      "0:00:00 almost\r\n"));
    EXPECT_EQ(first.substr(0, 4), std::string("1\0004\000", 4)); // no byte-order mark
    EXPECT_EQ(ReadFile(root / "deep" / "Logs" / "15.12.2025.txt"),
        Utf8ToUtf16le("15.12.2025 23:59:59 next day\r\n"));
}

// Error lines may quote what the user sent: the folders and daily files are the user's alone.
TEST_F(LogFolder, FoldersAndDailyFilesAreTheUsersAloneWhateverTheUmask)
{
    const test::TScopedUmask open(0);
    TLogFileWriter writer(root / "deep" / "Logs");
    writer.WriteLogIntoFile("error", At(2025, 12, 14, 9, 5, 7));
    writer.WriteLogIntoFile("again", At(2025, 12, 14, 9, 5, 8));
    EXPECT_EQ(test::ModeOf(root / "deep"), 0700u);
    EXPECT_EQ(test::ModeOf(root / "deep" / "Logs"), 0700u);
    EXPECT_EQ(test::ModeOf(root / "deep" / "Logs" / "14.12.2025.txt"), 0600u);
}

TEST_F(LogFolder, OnlyErrorsReachTheFileAndWindowLinesLoseTheirBreaks)
{
    TRecordingShell shell;
    const TDateTime now = At(2025, 12, 14, 10, 0, 0);
    TActivityLog log(&shell, root / "Logs", [now] { return now; });
    log.WriteLogIntoForm("info", lkInfo);
    log.WriteLogIntoForm("ok\r\nline", lkSuccess);
    log.WriteLogIntoForm("warn", lkWarning);
    log.WriteLogIntoForm("other", 7);
    EXPECT_FALSE(std::filesystem::exists(root / "Logs"));
    log.WriteLogIntoForm("bad\r\nthing", lkError);

    ASSERT_EQ(shell.Lines.size(), 5u);
    EXPECT_EQ(shell.Lines[0].message, "badthing");
    EXPECT_EQ(shell.Lines[0].kind, 2u);
    EXPECT_EQ(shell.Lines[3].message, "okline");
    EXPECT_EQ(shell.Lines[1].kind, 7u);
    ASSERT_TRUE(kFixedLocale);
    EXPECT_EQ(shell.Lines[0].Stamp, "10:00:00 12/14/25"); // long time, blank, short date
    EXPECT_EQ(ReadFile(root / "Logs" / "14.12.2025.txt"),
        Utf8ToUtf16le("14.12.2025 10:00:00 bad\r\nthing\r\n"));
}

TEST_F(LogFolder, AnUnwritableFolderGivesOneReportLineAboveEachError)
{
    std::ofstream(root / "Logs") << "a file where the folder should be";
    TRecordingShell shell;
    const TDateTime now = At(2025, 12, 14, 10, 0, 0);
    TActivityLog log(&shell, root / "Logs", [now] { return now; });
    log.WriteLogIntoForm("first", lkError);
    log.WriteLogIntoForm("second", lkError);

    ASSERT_EQ(shell.Lines.size(), 4u);
    EXPECT_EQ(shell.Lines[1].message, "second");
    EXPECT_EQ(shell.Lines[3].message, "first");
    const std::string folder = (root / "Logs").string();
    for (const int i : {0, 2}) {
        EXPECT_EQ(shell.Lines[i].kind, 2u);
        const std::string& report = shell.Lines[i].message;
        EXPECT_EQ(
            report.rfind("не удалось записать сведения об ошибке (причина: не создана директория "
                    + ToLowerUtf8(folder) + "; \"",
                0),
            0u)
            << report;
        EXPECT_NE(report.find(" 12/14/25.txt в директории " + folder + "; \""), std::string::npos)
            << report;
        EXPECT_EQ(report.back(), ')');
    }
}
