#include "common/base64.h"

#include "common/text.h"

#include <array>
#include <cstring>

namespace quillor {

namespace {

constexpr std::string_view kAlphabet
    = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> MakeDecodeTable()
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
constexpr auto kDecode = MakeDecodeTable();

// Both characters for every 12-bit value: one look-up per half of a group instead of two.
constexpr std::array<char, 8192> MakePairTable()
{
    std::array<char, 8192> table {};
    for (std::size_t v = 0; v < 4096; ++v) {
        table[2 * v] = kAlphabet[v >> 6];
        table[2 * v + 1] = kAlphabet[v & 63];
    }
    return table;
}
constexpr auto kPairs = MakePairTable();

bool IsSpace(char c)
{
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

} // namespace

std::string Base64Encode(std::string_view bytes)
{
    std::string out;
    out.resize((bytes.size() + 2) / 3 * 4);
    auto* dst = out.data();
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (src[i] << 16) | (src[i + 1] << 8) | src[i + 2];
        std::memcpy(dst, &kPairs[(v >> 12) * 2], 2);
        std::memcpy(dst + 2, &kPairs[(v & 0xFFF) * 2], 2);
        dst += 4;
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

namespace {

// The decoder behind Base64Decode and IsBase64: with kWrite the bytes go to dst (room for
// text.size() / 4 * 3 + 3 bytes), without it the text is only checked, by the very same rules.
// The number of bytes, or nothing when the text is not Base64.
template <bool kWrite> std::optional<std::size_t> DecodeInto(std::string_view text, char* dst)
{
    std::size_t written = 0;
    const auto put = [&](unsigned value) {
        if constexpr (kWrite) {
            dst[written] = static_cast<char>(value & 0xFF);
        }
        ++written;
    };
    unsigned accumulator = 0;
    int bits = 0;
    std::size_t symbols = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Whole groups of four alphabet characters, three bytes at a time; anything else (white
        // space, padding, a foreign character) goes the character-by-character way below.
        while (bits == 0 && padding == 0 && i + 4 <= text.size()) {
            const auto* group = reinterpret_cast<const unsigned char*>(text.data() + i);
            const int a = kDecode[group[0]];
            const int b = kDecode[group[1]];
            const int c = kDecode[group[2]];
            const int d = kDecode[group[3]];
            if ((a | b | c | d) < 0) {
                break;
            }
            const auto v = static_cast<unsigned>(a << 18 | b << 12 | c << 6 | d);
            put(v >> 16);
            put(v >> 8);
            put(v);
            symbols += 4;
            i += 4;
        }
        if (i >= text.size()) {
            break;
        }
        const char c = text[i];
        if (IsSpace(c)) {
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
            put(accumulator >> bits);
        }
    }
    if (symbols % 4 != 0 || padding > 2) {
        return std::nullopt;
    }
    return written;
}

} // namespace

bool Base64DecodeTo(std::string_view text, std::string& bytes)
{
    bytes.clear();
    bytes.resize(text.size() / 4 * 3 + 3); // symbols give at most 6 bits each
    const auto size = DecodeInto<true>(text, bytes.data());
    bytes.resize(size.value_or(0));
    return size.has_value();
}

std::optional<std::string> Base64Decode(std::string_view text)
{
    std::string out;
    if (!Base64DecodeTo(text, out)) {
        return std::nullopt;
    }
    return out;
}

bool IsBase64(std::string_view text)
{
    return DecodeInto<false>(text, nullptr).has_value();
}

namespace {

// Whether each of the n bytes is one of the 64 digits. A batch of files is checked whole before it
// is signed, so this runs over tens of megabytes: blocks of a fixed length with range tests instead
// of table lookups let the compiler use vector instructions (about twice as fast).
bool AllBase64Digits(const unsigned char* p, std::size_t n)
{
    constexpr std::size_t kBlock = 256;
    std::size_t at = 0;
    for (; at + kBlock <= n; at += kBlock) {
        unsigned char bad = 0;
        for (std::size_t i = at; i < at + kBlock; ++i) {
            const unsigned char c = p[i];
            const bool letter = static_cast<unsigned char>((c | 0x20) - 'a') < 26;
            const bool digit = static_cast<unsigned char>(c - '0') < 10;
            const bool sign = (c == '+') | (c == '/');
            bad |= static_cast<unsigned char>(!(letter | digit | sign));
        }
        if (bad != 0) {
            return false;
        }
    }
    for (; at < n; ++at) {
        if (kDecode[p[at]] < 0) {
            return false;
        }
    }
    return true;
}

} // namespace

bool IsCanonicalBase64(std::string_view text)
{
    if (text.size() % 4 != 0) {
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t last = text.empty() ? 0 : text.size() - 4;
    if (!AllBase64Digits(p, last)) {
        return false;
    }
    if (text.empty()) {
        return true;
    }
    const unsigned char* group = p + last;
    const int a = kDecode[group[0]];
    const int b = kDecode[group[1]];
    if ((a | b) < 0) {
        return false;
    }
    if (group[2] == '=') {
        return group[3] == '=' && (b & 0x0F) == 0; // one byte: four bits of b are unused
    }
    const int c = kDecode[group[2]];
    if (c < 0) {
        return false;
    }
    if (group[3] == '=') {
        return (c & 0x03) == 0; // two bytes: two bits of c are unused
    }
    return kDecode[group[3]] >= 0;
}

bool StreamToBase64(std::string_view stream, std::string& text)
{
    text = Base64Encode(stream);
    return true;
}

bool Base64ToStream(std::string_view text, std::string& stream)
{
    auto decoded = Base64Decode(text);
    if (!decoded) {
        return false;
    }
    if (stream.empty()) {
        stream = std::move(*decoded);
    } else {
        stream += *decoded;
    }
    return true;
}

std::string StringToStream(std::string_view utf8)
{
    return Utf8ToUtf16le(utf8);
}

} // namespace quillor
