// The Windows command line built from an argument vector: the quoting rules of the MSVC runtime.

#include "common/windows_command_line.h"

#include <gtest/gtest.h>

using namespace quillor;

TEST(WindowsCommandLine, QuotesWhatTheRuntimeWouldSplitOrUnescape)
{
    struct TCase {
        std::string Argument;
        std::string Quoted;
    };
    const TCase cases[] {
        {"plain", "plain"}, {"", "\"\""}, // an empty argument must still be one
        {"two words", "\"two words\""}, {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""}, // a trailing backslash doubled
        {"a\\\\b", "a\\\\b"}, // backslashes not before a quote stay as they are
        {"a\\\"b", "\"a\\\\\\\"b\""}, // one before a quote: doubled, plus the quote's escape
        {"--url=https://x/?a=1&b=2", "--url=https://x/?a=1&b=2"}, // no shell in between
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(QuoteWindowsArgument(c.Argument), c.Quoted) << c.Argument;
    }
}

TEST(WindowsCommandLine, TheProgramNameFollowsItsOwnRule)
{
    EXPECT_EQ(WindowsCommandLine({"C:\\Program Files\\Quillor\\upd.exe", "-x", "a b"}),
        "\"C:\\Program Files\\Quillor\\upd.exe\" -x \"a b\"");
    EXPECT_EQ(WindowsCommandLine({"C:\\bin\\"}), "C:\\bin\\"); // never escaped
    for (const std::vector<std::string>& refused : std::vector<std::vector<std::string>> {
             {}, {""}, {"a\"b.exe"}, {"prog", std::string("nul\0in", 6)}}) {
        EXPECT_FALSE(WindowsCommandLine(refused).has_value());
    }
}
