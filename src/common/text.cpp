/*
 * Converts text between UTF-8, single-byte code pages and UTF-16LE, and checks, case-maps and
 * trims it. UTF-8 is decoded by DecodeOne, one code point at a time, and code points are written
 * back by AppendUtf8, while AsciiRunEnd lets several loops pass over plain stretches in bulk. Code
 * page conversions share lookup tables that TableFor builds on first use and caches under its own
 * mutex. The process-wide code page name has a separate mutex and is read once at the start of a
 * conversion that is given no name.
 */
#include "common/text.h"

#include "common/text_platform.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace quillor {

namespace {

// Guards g_codePage only. It is not held while a table is built: SetAnsiCodePage takes it after
// TableFor, and AnsiCodePage releases it before the conversion starts.
std::mutex g_codePageMutex;
std::string g_codePage = "windows-1251";

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[pos]; returns kReplacement and advances one byte when invalid.
// The end of the run of ASCII bytes that starts at pos, eight bytes at a time: large data is
// mostly ASCII, and a run needs neither decoding nor a table look-up.
std::size_t AsciiRunEnd(std::string_view text, std::size_t pos)
{
    // Four words per step first: the compiler turns this into vector loads.
    while (pos + 32 <= text.size()) {
        std::uint64_t words[4];
        // memcpy reads from any alignment, which a cast to a word pointer would not allow.
        std::memcpy(words, text.data() + pos, sizeof words);
        // The mask picks the top bit of each byte, so the host's byte order does not matter.
        // Breaking leaves pos at the start of the block and the smaller loops find the exact byte:
        // in 45 bytes with the first non-ASCII one at 43, pos goes 32, 40, 43.
        if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) != 0) {
            break;
        }
        pos += 32;
    }
    while (pos + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + pos, sizeof word);
        if ((word & 0x8080808080808080ull) != 0) {
            break;
        }
        pos += 8;
    }
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) {
        ++pos;
    }
    return pos;
}

// Needs pos < text.size() and moves pos by at least one byte, so callers' loops end. The separate
// valid flag is needed because U+FFFD may also stand in the text correctly encoded.
char32_t DecodeOne(std::string_view text, std::size_t& pos, bool& valid)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    valid = true;
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
    } else {
        valid = false;
        ++pos;
        return kReplacement;
    }
    if (pos + length > text.size()) {
        valid = false;
        ++pos;
        return kReplacement;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        // A broken sequence costs only its lead byte and decoding resumes right after it: E2 82 41
        // gives two replacements and then 'A', so the intact letter is not swallowed.
        if ((next & 0xC0) != 0x80) {
            valid = false;
            ++pos;
            return kReplacement;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    // Each length has a smallest value it may carry. C0 80 decodes to 0, which fits in one byte,
    // so it is rejected.
    const bool overlong = (length == 2 && cp < 0x80) || (length == 3 && cp < 0x800)
        || (length == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        valid = false;
        ++pos;
        return kReplacement;
    }
    pos += length;
    return cp;
}

// Does no range check: callers pass decoded, table or case-mapped values. U+0416 takes the second
// branch: 0x416 >> 6 is 0x10, giving D0, and the low six bits 0x16 give 96.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Calls fn once per decoded code point, U+FFFD for invalid bytes included. One code point in means
// one out, though its encoded length may change, so the reserve is only a first estimate.
template <typename Fn> std::string MapCodePoints(std::string_view utf8, Fn fn)
{
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        bool valid = true;
        AppendUtf8(out, fn(DecodeOne(utf8, pos, valid)));
    }
    return out;
}

// A single-byte code page as two tables, built once per name: converting large data must not call
// the platform per character.
struct TSingleByteTable {
    std::array<char32_t, 256> ToUnicode {};
    std::unordered_map<char32_t, char> FromUnicode;
    bool AsciiSame = true; // bytes below 0x80 are the same characters in Unicode
};

// The lock is held through the build, so threads asking for the same new name build it once. If
// SingleByteCodePage throws, nothing is cached. Keys are the exact spelling, so two names of one
// code page get two tables. Callers keep using the shared, constant table after the lock is gone.
std::shared_ptr<const TSingleByteTable> TableFor(const std::string& codePage)
{
    static std::mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<const TSingleByteTable>> cache;
    std::lock_guard lock(mutex);
    if (const auto it = cache.find(codePage); it != cache.end()) {
        return it->second;
    }
    const auto characters = SingleByteCodePage(codePage);
    auto table = std::make_shared<TSingleByteTable>();
    for (int b = 0; b < 256; ++b) {
        const char32_t cp = characters[static_cast<std::size_t>(b)];
        // A byte without a character gets no reverse entry, so no text can be converted to it.
        if (cp == kNoCharacter) {
            table->ToUnicode[static_cast<std::size_t>(b)]
                = b < 0x80 ? static_cast<char32_t>(b) : kReplacement;
            continue;
        }
        table->ToUnicode[static_cast<std::size_t>(b)] = cp;
        // emplace keeps the first entry: if two bytes stand for the same character, the lower byte
        // is the one written back.
        table->FromUnicode.emplace(cp, static_cast<char>(b));
    }
    for (int b = 0; b < 0x80; ++b) {
        table->AsciiSame = table->AsciiSame
            && table->ToUnicode[static_cast<std::size_t>(b)] == static_cast<char32_t>(b);
    }
    cache.emplace(codePage, table);
    return table;
}

// Writes one byte per character. For "Aя中" in windows-1251 the result is 'A', FF and '?', with a
// loss Count of 1 and FirstIndex 2.
std::string Utf8ToCodePage(
    std::string_view utf8, const std::string& codePage, TCodePageLoss* loss = nullptr)
{
    const auto table = TableFor(codePage);
    std::string out;
    out.reserve(utf8.size());
    std::size_t characters = 0; // before pos
    for (std::size_t pos = 0; pos < utf8.size();) {
        if (const auto end = AsciiRunEnd(utf8, pos); end != pos) {
            out.append(utf8.data() + pos, end - pos); // ASCII is the same in every code page
            characters += end - pos;
            pos = end;
            continue;
        }
        bool valid = true;
        const char32_t cp = DecodeOne(utf8, pos, valid);
        const auto it = valid ? table->FromUnicode.find(cp) : table->FromUnicode.end();
        if (it != table->FromUnicode.end()) {
            out += it->second;
        } else {
            out += '?';
            // The post-increment makes the condition true only for the first loss, so later ones
            // raise Count and leave the details alone.
            if (loss != nullptr && loss->Count++ == 0) {
                loss->FirstCodePoint = valid ? cp : kReplacement;
                loss->FirstIndex = characters;
            }
        }
        ++characters;
    }
    return out;
}

std::string CodePageToUtf8(std::string_view bytes, const std::string& codePage)
{
    const auto table = TableFor(codePage);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::size_t pos = 0; pos < bytes.size();) {
        // With AsciiSame false, end equals pos and every byte goes through the table, since
        // copying a run would then give wrong characters.
        if (const auto end = table->AsciiSame ? AsciiRunEnd(bytes, pos) : pos; end != pos) {
            out.append(bytes.data() + pos, end - pos);
            pos = end;
            continue;
        }
        AppendUtf8(out, table->ToUnicode[static_cast<unsigned char>(bytes[pos])]);
        ++pos;
    }
    return out;
}

} // namespace

std::string AnsiCodePage()
{
    std::lock_guard lock(g_codePageMutex);
    return g_codePage;
}

void SetAnsiCodePage(std::string name)
{
    // Throws before the setting is touched, so the previous code page stays in force. On success
    // the table is already cached for the first conversion.
    TableFor(name); // refuse an unknown code page at once
    std::lock_guard lock(g_codePageMutex);
    g_codePage = std::move(name);
}

std::string Utf8ToAnsi(std::string_view utf8)
{
    return Utf8ToCodePage(utf8, AnsiCodePage());
}
std::string Utf8ToAnsi(std::string_view utf8, const std::string& codePage)
{
    return Utf8ToCodePage(utf8, codePage);
}
std::string Utf8ToAnsi(std::string_view utf8, const std::string& codePage, TCodePageLoss& loss)
{
    // Resets the caller's struct, so counts do not add up over several calls.
    loss = {};
    return Utf8ToCodePage(utf8, codePage, &loss);
}
std::string AnsiToUtf8(std::string_view bytes)
{
    return CodePageToUtf8(bytes, AnsiCodePage());
}
std::string AnsiToUtf8(std::string_view bytes, const std::string& codePage)
{
    return CodePageToUtf8(bytes, codePage);
}

std::string Utf8ToUtf16le(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size() * 2);
    // Writes the low byte first by arithmetic, so the result is little-endian on any host.
    const auto unit = [&out](char16_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    for (std::size_t pos = 0; pos < utf8.size();) {
        bool valid = true;
        char32_t cp = DecodeOne(utf8, pos, valid);
        // Above U+FFFF a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose top bits
        // 0x3D give D83D and low ten bits 0x200 give DE00. DecodeOne rejects encoded surrogates,
        // so the other branch never writes half a pair.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
            unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            unit(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16leToUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the other
    // half of the unit.
    const auto at = [&](std::size_t i) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i])
            | (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = at(i);
        // The bound on i + 1 is tested before the next unit is read. A high surrogate without a
        // low one after it is replaced alone, and the unit that follows is handled in its own
        // right.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && at(i + 1) >= 0xDC00
            && at(i + 1) <= 0xDFFF) {
            AppendUtf8(
                out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (at(i + 1) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, u);
        }
    }
    // A leftover single byte cannot form a unit and becomes one U+FFFD at the end.
    if (bytes.size() % 2 != 0) {
        AppendUtf8(out, kReplacement);
    }
    return out;
}

bool IsAscii(std::string_view bytes)
{
    return AsciiRunEnd(bytes, 0) == bytes.size();
}

// Only non-ASCII sequences are decoded, and the first invalid one ends the scan. Empty input
// counts as valid.
bool IsValidUtf8(std::string_view bytes)
{
    for (std::size_t pos = AsciiRunEnd(bytes, 0); pos < bytes.size();
         pos = AsciiRunEnd(bytes, pos)) {
        bool valid = true;
        DecodeOne(bytes, pos, valid);
        if (!valid) {
            return false;
        }
    }
    return true;
}

std::string SanitizeUtf8(std::string_view bytes)
{
    if (IsValidUtf8(bytes)) {
        return std::string(bytes);
    }
    // The identity mapping suffices because DecodeOne has already put in U+FFFD. The text can
    // grow: one bad byte becomes three.
    return MapCodePoints(bytes, [](char32_t cp) { return cp; });
}

// Maps each character alone, without context or expansion, so no letter can turn into two.
std::string ToLowerUtf8(std::string_view utf8)
{
    return MapCodePoints(utf8, ToLowerCodePoint);
}

std::string ToUpperUtf8(std::string_view utf8)
{
    return MapCodePoints(utf8, ToUpperCodePoint);
}

// Compares the upper-case forms, in which invalid bytes have already become U+FFFD.
bool EqualsIgnoreCase(std::string_view a, std::string_view b)
{
    return ToUpperUtf8(a) == ToUpperUtf8(b);
}

namespace {

// Returns a view into the caller's data, valid only as long as that is. Blank gets an unsigned
// char because, where char is signed, the bytes of Cyrillic letters would be negative and pass
// Trim's c <= ' '.
template <typename TBlank> std::string_view Trimmed(std::string_view text, TBlank blank)
{
    while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

std::string Trim(std::string_view text)
{
    return std::string(Trimmed(text, [](unsigned char c) { return c <= ' '; }));
}

std::string_view TrimSpacesAndTabs(std::string_view text)
{
    return Trimmed(text, [](unsigned char c) { return c == ' ' || c == '\t'; });
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    // substr cuts off at the end of the text, so a shorter text simply compares unequal, and an
    // empty prefix matches everything.
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace quillor
