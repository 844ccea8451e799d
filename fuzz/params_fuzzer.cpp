// The parameter text: splitting on the separator, name lookup, and the value conversions the
// handler applies (UTF-8 check, 8-bit code page, TIMESTAMP, lower-casing of messages).

#include "app/params.h"
#include "common/datetime.h"
#include "common/text.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quillor;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    SplitParams(text, lines);
    std::size_t total = 0;
    for (const auto& line : lines) {
        total += line.size();
    }
    // Every byte is either in a line or part of a separator.
    if (total > text.size()) {
        __builtin_trap();
    }
    for (const char* name : {"IDCERT", "PASSWORD", "STRING", "TIMESTAMP", "ATTRCERTIFICATE"}) {
        const std::string value = ParamValue(lines, name);
        if (isValidUtf8(value)) {
            const std::string ansi = utf8ToAnsi(value);
            ansiToUtf8(ansi);
            toLowerUtf8(value);
            toUpperUtf8(value);
        }
        if (const auto number = parseFloat(value, ',')) {
            (void)*number;
        } else {
            invalidFloatMessage(sanitizeUtf8(value));
        }
    }
    return 0;
}
