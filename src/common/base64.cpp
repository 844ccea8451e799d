#include "common/base64.h"

#include "common/text.h"

#include <array>

namespace quillor {

namespace {

constexpr std::string_view kAlphabet
    = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> makeDecodeTable()
{
    std::array<signed char, 256> table {};
    for (auto& v : table) {
        v = -1;
    }
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
    return table;
}
constexpr auto kDecode = makeDecodeTable();

bool isSpace(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

} // namespace

std::string base64Encode(std::string_view bytes)
{
    std::string out;
    out.resize((bytes.size() + 2) / 3 * 4);
    auto* dst = out.data();
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (src[i] << 16) | (src[i + 1] << 8) | src[i + 2];
        *dst++ = kAlphabet[(v >> 18) & 63];
        *dst++ = kAlphabet[(v >> 12) & 63];
        *dst++ = kAlphabet[(v >> 6) & 63];
        *dst++ = kAlphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const unsigned v = (src[i] << 16) | (rest == 2 ? src[i + 1] << 8 : 0);
        *dst++ = kAlphabet[(v >> 18) & 63];
        *dst++ = kAlphabet[(v >> 12) & 63];
        *dst++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *dst++ = '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned accumulator = 0;
    int bits = 0;
    std::size_t symbols = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (isSpace(c)) {
            continue;
        }
        if (c == '=') {
            ++padding;
            ++symbols;
            continue;
        }
        const int value = kDecode[static_cast<unsigned char>(c)];
        if (value < 0 || padding > 0) {
            return std::nullopt; // a foreign character, or data after the padding
        }
        accumulator = (accumulator << 6) | static_cast<unsigned>(value);
        bits += 6;
        ++symbols;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    if (symbols % 4 != 0 || padding > 2) {
        return std::nullopt;
    }
    return out;
}

bool StreamToBase64(std::string_view stream, std::string& text)
{
    text = base64Encode(stream);
    return true;
}

bool Base64ToStream(std::string_view text, std::string& stream)
{
    auto decoded = base64Decode(text);
    if (!decoded) {
        return false;
    }
    stream += *decoded;
    return true;
}

std::string StringToStream(std::string_view utf8) { return utf8ToUtf16le(utf8); }

} // namespace quillor
