/*
 * Answers the text conversion's platform questions with iconv and the C library's locale
 * functions. A code page is read by converting each of its 256 byte values to UTF-32LE on its own,
 * and case mapping goes through one locale object shared by the whole process.
 */
#include "common/text_platform.h"

#include "common/c_handle.h"

#include <clocale>
#include <cwctype>
#include <iconv.h>
#include <locale.h>
#include <stdexcept>
#include <type_traits>
#include <wctype.h>

namespace quillor {

namespace {

using TIconvHandle = TCHandle<std::remove_pointer_t<iconv_t>, iconv_close>;

// Created once, on first use, and kept until the process ends. Passing a locale object leaves the
// program's global locale alone. The fallback "C" locale still maps ASCII letters.
locale_t Utf8Locale()
{
    static const locale_t kLocale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l != static_cast<locale_t>(nullptr)
            ? l
            : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return kLocale;
}

} // namespace

std::array<char32_t, 256> SingleByteCodePage(const std::string& name)
{
    iconv_t raw = iconv_open("UTF-32LE", name.c_str());
    // iconv_open reports failure as -1, not null, so this is tested before the handle takes the
    // value.
    if (raw == reinterpret_cast<iconv_t>(-1)) {
        throw std::runtime_error("unsupported code page: " + name + " -> UTF-32LE");
    }
    const TIconvHandle cd(raw);
    std::array<char32_t, 256> table {};
    for (int b = 0; b < 256; ++b) {
        char in = static_cast<char>(b);
        char* inPtr = &in;
        std::size_t inLeft = 1;
        unsigned char out[4] = {};
        char* outPtr = reinterpret_cast<char*>(out);
        std::size_t outLeft = sizeof out;
        // Returns the converter to its initial state, so a byte that failed cannot affect the next
        // one.
        iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
        // A byte counts only if it fills exactly one four-byte unit; an error or no output means
        // no character.
        if (iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1)
            || outLeft != 0) {
            table[static_cast<std::size_t>(b)] = kNoCharacter;
            continue;
        }
        // In windows-1251 byte C6 gives 16 04 00 00, assembled as U+0416.
        table[static_cast<std::size_t>(b)]
            = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<char32_t>(out[3]) << 24);
    }
    return table;
}

char32_t ToLowerCodePoint(char32_t cp)
{
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), Utf8Locale()));
}

char32_t ToUpperCodePoint(char32_t cp)
{
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), Utf8Locale()));
}

} // namespace quillor
