// What Windows itself makes of our command lines: CommandLineToArgvW splits them back into the
// arguments we gave, and a program we start sees them so too.

#include "common/folders.h"
#include "common/spawn.h"
#include "common/windows_command_line.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

using namespace quillor;

namespace {

std::wstring Wide(const std::string& utf8)
{
    const int n
        = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

const std::vector<std::string> kArguments {"", "plain", "two words", "tab\there", "say \"hi\"",
    "C:\\Program Files\\", "a\\\\b", "a\\\"b", "\\\\server\\share\\", "\"", "\\", "кириллица"};

// Built beside the tests.
std::string PrintArgs()
{
    return (ExecutableDir() / "print_args.exe").string();
}

} // namespace

TEST(WindowsCommandLineRoundTrip, CommandLineToArgvWGivesBackEveryArgument)
{
    std::vector<std::string> argv {"C:\\Program Files\\Quillor\\quillor.exe"};
    argv.insert(argv.end(), kArguments.begin(), kArguments.end());
    const auto line = WindowsCommandLine(argv);
    ASSERT_TRUE(line.has_value());
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(Wide(*line).c_str(), &count);
    ASSERT_NE(split, nullptr);
    ASSERT_EQ(static_cast<std::size_t>(count), argv.size()) << *line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        EXPECT_EQ(std::wstring(split[i]), Wide(argv[i])) << i << ": " << *line;
    }
    LocalFree(split);
}

// The child (print_args.exe) writes each argument it got on a line of its own, as UTF-8: what it
// reads through TProgramArguments, as the agent reads its own.
TEST(WindowsCommandLineRoundTrip, AStartedProgramGetsEveryArgument)
{
    std::vector<std::string> argv {PrintArgs()};
    argv.insert(argv.end(), kArguments.begin(), kArguments.end());
    const TProgramResult result = RunProgram(argv);
    ASSERT_EQ(result.ExitCode, 0) << result.Output;
    std::string expected;
    for (const auto& argument : kArguments) {
        expected += "[" + argument + "]\n";
    }
    EXPECT_EQ(result.Output, expected);
}

TEST(WindowsSpawn, ExitCodeMissingProgramAndHangingChild)
{
    EXPECT_EQ(RunProgram({PrintArgs(), "--exit", "7"}).ExitCode, 7);

    const TProgramResult missing = RunProgram({"quillor-no-such-program"});
    EXPECT_EQ(missing.ExitCode, 127);
    EXPECT_EQ(missing.Output, "quillor-no-such-program: No such file or directory");

    TRunOptions silent;
    // Long enough for a program to start under Wine, which takes a while.
    silent.SilenceLimit = std::chrono::seconds(3);
    const TProgramResult hung = RunProgram({PrintArgs(), "--hang"}, silent);
    EXPECT_NE(hung.ExitCode, 0); // ended by us, not by itself
    EXPECT_EQ(hung.Output, "hanging\n");
}
