#pragma once
// UTF-8 to the wide strings of the Windows API and back, over the UTF-16LE helpers of text.h
// (wchar_t is a UTF-16 code unit there, little-endian). Invalid input becomes U+FFFD.

#include "common/text.h"

#include <cstring>
#include <string>
#include <string_view>

namespace quillor {

inline std::wstring WideFromUtf8(std::string_view utf8)
{
    const std::string bytes = Utf8ToUtf16le(utf8);
    std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
    return wide;
}

inline std::string Utf8FromWide(std::wstring_view wide)
{
    return Utf16leToUtf8(std::string_view(
        reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t)));
}

} // namespace quillor
