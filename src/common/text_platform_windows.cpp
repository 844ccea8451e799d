#include "common/text_platform.h"

#include <cctype>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <windows.h>

namespace quillor {

namespace {

// Windows names its code pages by number: "windows-1251", "cp1251", "CP866" and "1251" all
// name 1251; the few other names in use here map to theirs.
UINT CodePageNumber(const std::string& name)
{
    std::string lower;
    for (const char c : name) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    static const std::pair<std::string_view, UINT> kNamed[]
        = {{"koi8-r", 20866}, {"koi8-u", 21866}, {"iso-8859-1", 28591}, {"latin1", 28591},
            {"iso-8859-5", 28595}, {"us-ascii", 20127}, {"ascii", 20127}};
    for (const auto& [known, number] : kNamed) {
        if (lower == known) {
            return number;
        }
    }
    std::string_view digits = lower;
    for (const std::string_view prefix : {"windows-", "cp", "ibm"}) {
        if (digits.substr(0, prefix.size()) == prefix) {
            digits.remove_prefix(prefix.size());
            break;
        }
    }
    UINT number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9' || number > 100000) {
            return 0;
        }
        number = number * 10 + static_cast<UINT>(c - '0');
    }
    return digits.empty() ? 0 : number;
}

char32_t MapCase(char32_t cp, DWORD flag)
{
    if (cp > 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return cp; // outside the basic plane the case pairs that matter here do not live
    }
    wchar_t in = static_cast<wchar_t>(cp);
    wchar_t out = in;
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, flag, &in, 1, &out, 1, nullptr, nullptr, 0) != 1) {
        return cp;
    }
    return static_cast<char32_t>(out);
}

} // namespace

std::array<char32_t, 256> SingleByteCodePage(const std::string& name)
{
    const UINT number = CodePageNumber(name);
    CPINFOEXW info {};
    if (number == 0 || !GetCPInfoExW(number, 0, &info) || info.MaxCharSize != 1) {
        throw std::runtime_error("unsupported code page: " + name + " -> UTF-32LE");
    }
    std::array<char32_t, 256> table {};
    for (int b = 0; b < 256; ++b) {
        const char in = static_cast<char>(b);
        wchar_t out[2] = {};
        const int n = MultiByteToWideChar(number, MB_ERR_INVALID_CHARS, &in, 1, out, 2);
        // A byte without a character comes back as an error, or as the code page's default
        // character where the platform fills one in.
        table[static_cast<std::size_t>(b)]
            = n == 1 && !(out[0] == info.UnicodeDefaultChar && b >= 0x80)
            ? static_cast<char32_t>(out[0])
            : kNoCharacter;
    }
    return table;
}

char32_t ToLowerCodePoint(char32_t cp)
{
    return MapCase(cp, LCMAP_LOWERCASE);
}

char32_t ToUpperCodePoint(char32_t cp)
{
    return MapCase(cp, LCMAP_UPPERCASE);
}

} // namespace quillor
