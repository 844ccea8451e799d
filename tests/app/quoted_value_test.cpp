#include "app/quoted_value.h"

#include <gtest/gtest.h>

using namespace quillor;

namespace {

std::string Repeat(const std::string& text, std::size_t times)
{
    std::string result;
    for (std::size_t i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

TEST(QuotedValue, ReadableValuesStayWholeLongOnesAreCutWithAMarkNoneIsMarkup)
{
    const std::vector<std::pair<std::string, std::string>> cases {
        {"", ""},
        {"\\\\.\\Quillor Software CSP\\ключ №1", "\\\\.\\Quillor Software CSP\\ключ №1"},
        {"45640.5", "45640.5"},
        {Repeat("a", 128), Repeat("a", 128)},
        {Repeat("a", 129), Repeat("a", 128) + "… (обрезано, всего символов: 129)"},
        // Characters are counted, not bytes, and none is cut in half.
        {Repeat("я", 128), Repeat("я", 128)},
        {Repeat("я", 300), Repeat("я", 128) + "… (обрезано, всего символов: 300)"},
        {Repeat("😀", 129), Repeat("😀", 128) + "… (обрезано, всего символов: 129)"},
        {"<script>alert(1)</script>", "‹script›alert(1)‹/script›"},
        {"a<b" + Repeat("c", 200), "a‹b" + Repeat("c", 125) + "… (обрезано, всего символов: 203)"},
    };
    for (const auto& [value, quoted] : cases) {
        EXPECT_EQ(QuotedValue(value), quoted) << value.substr(0, 40);
    }
    // Sixteen megabytes quote as a line.
    EXPECT_LT(QuotedValue(std::string(16u << 20, 'x')).size(), 200u);
}

} // namespace
