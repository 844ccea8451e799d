/*
 * Exercises TBase64Converter on fixed byte strings and on small files in a temporary directory.
 * Calls return a bool and report errors through a message argument. Encoding replaces the output
 * buffer, while decoding appends to it.
 */
#include "cryptoservice/operation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace quillor {
namespace {

TEST(Base64Converter, PointerEncodingEndsWithOneZeroCharacter)
{
    // The terminating zero counts towards the size, so empty input gives one character, not none.
    // The explicit length of 3 is needed because a bare literal starting with \x00 would become an
    // empty string.
    const std::pair<std::string, std::u16string> cases[] = {
        {"Ma", std::u16string(u"TWE=") + u'\0'},
        {std::string("\x00\x01\x02", 3), std::u16string(u"AAEC") + u'\0'},
        {"M", std::u16string(u"TQ==") + u'\0'},
        {"", std::u16string(1, u'\0')},
    };
    for (const auto& [bytes, expected] : cases) {
        DynamicArrayChar text;
        std::string message = "stale";
        ASSERT_TRUE(TBase64Converter().EncodePointerToBase64(
            bytes.data(), static_cast<std::uint32_t>(bytes.size()), text, message));
        EXPECT_EQ(text, expected);
        EXPECT_EQ(message, "");
    }
}

TEST(Base64Converter, StreamsAndFiles)
{
    const TBase64Converter converter;
    std::string text, message;
    EXPECT_TRUE(
        converter.EncodeMemoryStreamToBase64(std::string("\x00\x01\x02", 3), text, message));
    EXPECT_EQ(text, "AAEC");
    // An empty stream is an error, whereas the empty file below encodes successfully to empty
    // text.
    EXPECT_FALSE(converter.EncodeMemoryStreamToBase64("", text, message));
    EXPECT_EQ(message, "Ошибка при считывании потока");

    // The process id in the name keeps test processes running at once out of each other's files.
    const auto dir
        = std::filesystem::temp_directory_path() / ("cs_conv_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = (dir / "data.bin").string();
    const auto empty = (dir / "empty.bin").string();
    // The unnamed stream is destroyed at the end of the statement, which flushes the bytes before
    // the converter opens the file.
    std::ofstream(file, std::ios::binary) << "Ma";
    std::ofstream(empty, std::ios::binary).close();
    EXPECT_TRUE(converter.EncodeFileToBase64(file, text, message));
    EXPECT_EQ(text, "TWE=");
    EXPECT_TRUE(converter.EncodeFileToBase64(empty, text, message));
    EXPECT_EQ(text, "");
    const auto missing = (dir / "missing.bin").string();
    EXPECT_FALSE(converter.EncodeFileToBase64(missing, text, message));
    EXPECT_EQ(message, "Файл " + missing + " не найден");
    std::filesystem::remove_all(dir);
}

TEST(Base64Converter, DecodingSkipsForeignCharactersAndAppends)
{
    // Line breaks, tabs and the exclamation mark are dropped before grouping: Zm9v!YmFy decodes as
    // Zm9v and YmFy, giving foo and bar.
    const std::pair<std::string, std::string> cases[] = {
        {"AQI=", "\x01\x02"},
        {"AQ\r\nI=", "\x01\x02"},
        {"TW\tE", "Ma"},
        {"", ""},
        {"Zm9v!YmFy", "foobar"},
    };
    for (const auto& [text, bytes] : cases) {
        ByteArray out = "x";
        std::string message;
        ASSERT_TRUE(TBase64Converter().DecodeMemoryStreamFromBase64(text, out, message));
        EXPECT_EQ(out, "x" + bytes) << text;
    }
}

} // namespace
} // namespace quillor
