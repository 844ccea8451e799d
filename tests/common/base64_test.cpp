#include "common/base64.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillor {
namespace {

TEST(Base64, EncodesAndDecodesRfc4648Vectors)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {std::string("\x00\x01\x02", 3), "AAEC"},
        {"Ma", "TWE="},
        {"\xff\xfe", "//4="},
    };
    for (const auto& [raw, text] : cases) {
        EXPECT_EQ(Base64Encode(raw), text);
        EXPECT_EQ(Base64Decode(text), raw);
    }
}

TEST(Base64, DecodingSkipsLineBreaksAndRefusesForeignText)
{
    EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
    EXPECT_FALSE(Base64Decode("Zm9").has_value());
    EXPECT_FALSE(Base64Decode("Zm9v!").has_value());
    EXPECT_FALSE(Base64Decode("Zg==Zg==").has_value());
}

TEST(Base64, LongTextsWithBreaksAndFaultsAtAnyOffset)
{
    std::string raw;
    for (int i = 0; i < 1000; ++i) {
        raw += static_cast<char>((i * 37 + 11) & 0xFF);
    }
    const std::string text = Base64Encode(raw);
    EXPECT_EQ(Base64Decode(text), raw);
    for (const std::size_t at : {1u, 2u, 5u, 76u, 77u, 1001u}) {
        std::string broken = text;
        broken.insert(at, "\r\n");
        EXPECT_EQ(Base64Decode(broken), raw) << "line break at " << at;
        broken = text;
        broken[at] = '!';
        EXPECT_FALSE(Base64Decode(broken).has_value()) << "foreign character at " << at;
        broken = text;
        broken[at] = '=';
        EXPECT_FALSE(Base64Decode(broken).has_value()) << "padding at " << at;
    }
}

TEST(Base64, EveryByteValueAndEveryTailLength)
{
    // Bit by bit, independently of the encoder's tables.
    const auto reference = [](const std::string& raw) {
        const std::string alphabet
            = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string text;
        for (std::size_t bit = 0; bit < raw.size() * 8; bit += 6) {
            unsigned v = 0;
            for (std::size_t b = bit; b < bit + 6; ++b) {
                const bool set = b < raw.size() * 8
                    && (static_cast<unsigned char>(raw[b / 8]) >> (7 - b % 8) & 1) != 0;
                v = v << 1 | (set ? 1u : 0u);
            }
            text += alphabet[v];
        }
        while (text.size() % 4 != 0) {
            text += '=';
        }
        return text;
    };
    std::string raw;
    for (int i = 0; i < 256; ++i) {
        raw += static_cast<char>(i);
        raw += static_cast<char>(255 - i);
    }
    for (std::size_t size = raw.size() - 3; size <= raw.size(); ++size) {
        EXPECT_EQ(Base64Encode(raw.substr(0, size)), reference(raw.substr(0, size))) << size;
        EXPECT_EQ(Base64Decode(Base64Encode(raw.substr(0, size))), raw.substr(0, size)) << size;
    }
}

TEST(Base64, CheckingAgreesWithDecoding)
{
    // Zh== and Zm9= decode as Zg== and Zm8= do, with bits set behind the last byte.
    std::vector<std::string> texts = {"", "Zg==", "Zm8=", "Zm9v", "Zm9v\r\nYmFy", " Zm9v\t", "Zm9",
        "Zm9v!", "Zg==Zg==", "Zg===", "Zg=", "=", "Zm9v=", "Zg==\r\n", "Z g = =", "Zm9vYg=x",
        "Zh==", "Zm9=", "Zm9vZh==", "====", "Z===", "Zm9v\n", "Zm=v", "!m9v"};
    const std::string text = Base64Encode(std::string(3000, '\x5A'));
    for (const std::size_t at : {0u, 1u, 3u, 4u, 199u, 255u, 256u, 2047u, 3995u, 3999u}) {
        for (const char c : {'!', '=', ' ', '-'}) {
            std::string broken = text;
            broken[at] = c;
            texts.push_back(broken);
        }
    }
    // Every byte value, inside a long text and in its last group.
    for (int c = 0; c < 256; ++c) {
        for (const std::size_t at : {100u, 3996u}) {
            std::string changed = text;
            changed[at] = static_cast<char>(c);
            texts.push_back(changed);
        }
    }
    for (const auto& t : texts) {
        const auto decoded = Base64Decode(t);
        EXPECT_EQ(IsBase64(t), decoded.has_value()) << t;
        EXPECT_EQ(IsCanonicalBase64(t), decoded && Base64Encode(*decoded) == t) << t;
    }
    // Decoding into a buffer replaces what it held, also when the text is refused.
    std::string bytes = "old content that is longer";
    EXPECT_TRUE(Base64DecodeTo("Zm9v", bytes));
    EXPECT_EQ(bytes, "foo");
    EXPECT_FALSE(Base64DecodeTo("Zm9v!", bytes));
    EXPECT_EQ(bytes, "");
}

TEST(Base64, StreamHelpers)
{
    std::string stream = "x";
    EXPECT_TRUE(Base64ToStream("AAEC", stream));
    EXPECT_EQ(stream, std::string("x\x00\x01\x02", 4));
    EXPECT_FALSE(Base64ToStream("***", stream));
    std::string text;
    EXPECT_TRUE(StreamToBase64("Ma", text));
    EXPECT_EQ(text, "TWE=");
    EXPECT_EQ(StringToStream("Aя"), std::string("A\x00\x4F\x04", 4));
}

} // namespace
} // namespace quillor
