#pragma once
// What text conversion asks of the platform: the characters of a single-byte code page and the
// case mapping of one character (iconv and the C library's UTF-8 locale on Linux, the Windows
// national language functions on Windows).

#include <array>
#include <string>

namespace quillor {

// Unicode for each of the 256 bytes of the code page; nullopt-like 0xFFFFFFFF for a byte that
// stands for no character. Throws std::runtime_error for a code page the platform does not know.
inline constexpr char32_t kNoCharacter = 0xFFFFFFFF;
std::array<char32_t, 256> SingleByteCodePage(const std::string& name);

char32_t ToLowerCodePoint(char32_t cp);
char32_t ToUpperCodePoint(char32_t cp);

} // namespace quillor
