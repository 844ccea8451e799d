#pragma once
// Text conversions. Inside the program every text is UTF-8 in a std::string; byte buffers are
// std::string as well. The 8-bit "ANSI" code page (data to sign, passwords for providers) is a
// process-wide setting, windows-1251 by default.

#include <string>
#include <string_view>

namespace quillor {

// The 8-bit code page used for data handed to providers, CryptoService and the Avest library.
std::string AnsiCodePage();
void SetAnsiCodePage(std::string name);

// UTF-8 to the ANSI code page; characters it cannot represent become '?'. Invalid UTF-8 sequences
// become '?' as well.
std::string Utf8ToAnsi(std::string_view utf8);
std::string Utf8ToAnsi(std::string_view utf8, const std::string& codePage);
// What a conversion to the code page replaced: how many characters, and the first of them (its
// code point and its index among the text's characters, from 0).
struct TCodePageLoss {
    std::size_t Count = 0;
    char32_t FirstCodePoint = 0;
    std::size_t FirstIndex = 0;
};
std::string Utf8ToAnsi(std::string_view utf8, const std::string& codePage, TCodePageLoss& loss);
// ANSI code page bytes to UTF-8 (every byte maps to one character).
std::string AnsiToUtf8(std::string_view bytes);
std::string AnsiToUtf8(std::string_view bytes, const std::string& codePage);

// UTF-16LE code units (no BOM, no terminator) and back. Invalid input becomes U+FFFD.
std::string Utf8ToUtf16le(std::string_view utf8);
std::string Utf16leToUtf8(std::string_view bytes);

bool IsValidUtf8(std::string_view bytes);
// Every byte below 0x80.
bool IsAscii(std::string_view bytes);
// Decodes possibly broken UTF-8: every invalid sequence becomes U+FFFD.
std::string SanitizeUtf8(std::string_view bytes);

// Unicode-aware case mapping (Cyrillic included).
std::string ToLowerUtf8(std::string_view utf8);
std::string ToUpperUtf8(std::string_view utf8);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The classic Trim: every character up to and including the blank counts as white space, line
// breaks and other controls too.
std::string Trim(std::string_view text);
// HTTP's optional white space: only blanks and tabs, as a view of the text.
std::string_view TrimSpacesAndTabs(std::string_view text);
bool StartsWith(std::string_view text, std::string_view prefix);

} // namespace quillor
