#include "common/text.h"

#include <gtest/gtest.h>

namespace quillor {
namespace {

TEST(Text, CodePageRoundTripAndReplacement)
{
    EXPECT_EQ(Utf8ToAnsi("Привет", "windows-1251"), "\xCF\xF0\xE8\xE2\xE5\xF2");
    EXPECT_EQ(AnsiToUtf8("\xCF\xF0\xE8\xE2\xE5\xF2", "windows-1251"), "Привет");
    EXPECT_EQ(Utf8ToAnsi("a€b", "windows-1251"),
        "a\x88"
        "b");
    EXPECT_EQ(Utf8ToAnsi("a中b", "windows-1251"), "a?b");
    EXPECT_EQ(Utf8ToAnsi("a\xFF"
                         "b",
                  "windows-1251"),
        "a?b");
    EXPECT_THROW(SetAnsiCodePage("no-such-code-page"), std::runtime_error);
    EXPECT_EQ(AnsiCodePage(), "windows-1251");
}

// What the code page could not hold is still replaced, and told: the first such character (its
// code point and its index among the text's characters) and how many there were.
TEST(Text, CodePageReplacementsAreCounted)
{
    struct TCase {
        std::string Text;
        std::string Bytes;
        std::size_t Count;
        char32_t First;
        std::size_t Index;
    };
    const std::vector<TCase> cases {
        {"Привет, world", "\xCF\xF0\xE8\xE2\xE5\xF2, world", 0, 0, 0},
        {"日本語", "???", 3, 0x65E5, 0},
        {"Подпись 😀", "\xCF\xEE\xE4\xEF\xE8\xF1\xFC ?", 1, 0x1F600, 8},
        {"a\u200Bb", "a?b", 1, 0x200B, 1},
        {std::string(100, 'x') + "Ё中", std::string(100, 'x') + "\xA8?", 1, 0x4E2D, 101},
    };
    for (const auto& c : cases) {
        TCodePageLoss loss;
        EXPECT_EQ(Utf8ToAnsi(c.Text, "windows-1251", loss), c.Bytes) << c.Text;
        EXPECT_EQ(Utf8ToAnsi(c.Text, "windows-1251"), c.Bytes) << c.Text;
        EXPECT_EQ(loss.Count, c.Count) << c.Text;
        if (c.Count > 0) {
            EXPECT_EQ(loss.FirstCodePoint, c.First) << c.Text;
            EXPECT_EQ(loss.FirstIndex, c.Index) << c.Text;
        }
    }
}

TEST(Text, Utf16leBothWays)
{
    EXPECT_EQ(Utf8ToUtf16le("Ё😀"), std::string("\x01\x04\x3D\xD8\x00\xDE", 6));
    EXPECT_EQ(Utf16leToUtf8(std::string("\x01\x04\x3D\xD8\x00\xDE", 6)), "Ё😀");
}

TEST(Text, Utf8Validation)
{
    EXPECT_TRUE(IsValidUtf8("Привет"));
    EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));
    EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));
    EXPECT_EQ(SanitizeUtf8("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Text, LongAsciiRunsAroundOtherCharacters)
{
    // Runs longer than a machine word, with the other characters at every alignment.
    const std::string run = "0123456789abcdefghijklmnopq";
    for (std::size_t at = 0; at < 9; ++at) {
        const std::string head = run.substr(0, at);
        const std::string utf8 = head + "Ж" + run + "€" + run.substr(at);
        const std::string ansi = head + "\xC6" + run + "\x88" + run.substr(at);
        EXPECT_TRUE(IsValidUtf8(utf8)) << at;
        EXPECT_EQ(Utf8ToAnsi(utf8, "windows-1251"), ansi) << at;
        EXPECT_EQ(AnsiToUtf8(ansi, "windows-1251"), utf8) << at;
        EXPECT_FALSE(IsValidUtf8(head + run + "\xC0\xAF" + run)) << at;
        EXPECT_EQ(Utf8ToAnsi(head + run + "\xFF" + run, "windows-1251"), head + run + "?" + run)
            << at;
    }
}

TEST(Text, OneOtherByteAnywhereInALongAsciiText)
{
    // The ASCII scan takes several words per step: a byte at or above 0x80 must be seen at every
    // offset, including the last bytes of a step and the tail after the last whole step.
    const std::string ascii(100, 'a');
    EXPECT_TRUE(IsAscii(ascii));
    EXPECT_TRUE(IsAscii(""));
    for (std::size_t at = 0; at < ascii.size(); ++at) {
        std::string text = ascii;
        text[at] = '\xC6'; // windows-1251 "Ж", a broken sequence in UTF-8
        EXPECT_FALSE(IsAscii(text)) << at;
        EXPECT_FALSE(IsValidUtf8(text)) << at;
        std::string expected = ascii;
        expected[at] = '?';
        EXPECT_EQ(Utf8ToAnsi(text, "windows-1251"), expected) << at;
        text = ascii.substr(0, at) + "Ж" + ascii.substr(at + 1);
        EXPECT_FALSE(IsAscii(text)) << at;
        EXPECT_TRUE(IsValidUtf8(text)) << at;
        expected[at] = '\xC6';
        EXPECT_EQ(Utf8ToAnsi(text, "windows-1251"), expected) << at;
    }
}

TEST(Text, CaseMappingIsUnicodeAware)
{
    EXPECT_EQ(ToLowerUtf8("ОШИБКА При Выработке ЭЦП Ё"), "ошибка при выработке эцп ё");
    EXPECT_EQ(ToUpperUtf8("/getcerts"), "/GETCERTS");
    EXPECT_TRUE(EqualsIgnoreCase("idcert", "IDCERT"));
    EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
    // HTTP's white space is blanks and tabs only: a line break or a control stays to be refused.
    EXPECT_EQ(TrimSpacesAndTabs(" \t a b \t"), "a b");
    EXPECT_EQ(TrimSpacesAndTabs("\r\n a\x01 "), "\r\n a\x01");
    EXPECT_EQ(TrimSpacesAndTabs(" \t "), "");
}

} // namespace
} // namespace quillor
