#include "app/quoted_value.h"

namespace quillor {

namespace {

bool StartsCharacter(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

} // namespace

std::string QuotedValue(std::string_view value)
{
    std::string quoted;
    std::size_t characters = 0;
    std::size_t pos = 0;
    for (; pos < value.size(); ++pos) {
        const char byte = value[pos];
        if (StartsCharacter(byte) && characters++ == kQuotedValueLength) {
            break;
        }
        if (byte == '<') {
            quoted += "‹"; // U+2039
        } else if (byte == '>') {
            quoted += "›"; // U+203A
        } else {
            quoted += byte;
        }
    }
    if (pos < value.size()) {
        for (++pos; pos < value.size(); ++pos) { // the character at pos is counted already
            characters += StartsCharacter(value[pos]) ? 1 : 0;
        }
        quoted += "… (обрезано, всего символов: " + std::to_string(characters) + ")";
    }
    return quoted;
}

} // namespace quillor
