// The one program starter: what reaches the caller of RunProgram in each way a program can end.

#include "common/spawn.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace quillor;

TEST(RunProgram, OutputAndExitStatus)
{
    struct TCase {
        const char* Script;
        bool WithStderr;
        int ExitCode;
        const char* Output;
    };
    // The second script's status is that of its last echo, 0. In the third, read meets end of
    // input at once and leaves the variable empty; an inherited terminal would make it wait.
    const TCase cases[] {
        {"echo out; echo err >&2; exit 3", true, 3, "out\nerr\n"},
        {"echo out; echo err >&2", false, 0, "out\n"},
        {"read line; echo \"[$line]\"", true, 0, "[]\n"}, // no input: /dev/null
    };
    for (const TCase& c : cases) {
        TRunOptions options;
        options.WithStderr = c.WithStderr;
        const TProgramResult result = RunProgram({"sh", "-c", c.Script}, options);
        EXPECT_EQ(result.ExitCode, c.ExitCode) << c.Script;
        EXPECT_EQ(result.Output, c.Output) << c.Script;
    }
}

TEST(RunProgram, AProgramThatCannotStartSaysWhy)
{
    const TProgramResult result = RunProgram({"quillor-no-such-program"});
    // 127 is also what a shell returns for a command it cannot find, so the text in Output is what
    // tells the cause.
    EXPECT_EQ(result.ExitCode, 127);
    EXPECT_EQ(result.Output, "quillor-no-such-program: No such file or directory");
    EXPECT_FALSE(ProgramOnPath("quillor-no-such-program"));
    EXPECT_TRUE(ProgramOnPath("sh"));
    EXPECT_EQ(FindOnPath("sh").filename(), "sh");
}

TEST(RunProgram, AHangingOrFloodingProgramIsKilled)
{
    // One line is printed, then silence outlasts the 200 ms. With exec, sleep replaces the shell,
    // so the kill hits the sleeping process itself and no child is left behind.
    TRunOptions silent;
    silent.SilenceLimit = std::chrono::milliseconds(200);
    EXPECT_EQ(
        RunProgram({"sh", "-c", "echo started; exec sleep 600"}, silent).ExitCode, 128 + SIGKILL);

    TRunOptions capped;
    capped.MaxOutput = 1 << 16;
    const TProgramResult flood = RunProgram({"yes"}, capped);
    EXPECT_EQ(flood.ExitCode, 128 + SIGKILL);
    // Output gathered before the kill is kept and ends up larger than the 65536-byte limit, so the
    // limit triggers the kill and does not trim the result.
    EXPECT_GT(flood.Output.size(), std::size_t {1 << 16});
}
