#include "common/datetime.h"

#include <gtest/gtest.h>

namespace quillor {
namespace {

TEST(DateTime, EncodeDecodeKnownDays)
{
    EXPECT_DOUBLE_EQ(encodeDateTime({2024, 12, 14, 12, 0, 0, 0}), 45640.5);
    EXPECT_DOUBLE_EQ(encodeDateTime({1899, 12, 30}), 0.0);
    EXPECT_DOUBLE_EQ(encodeDateTime({1899, 12, 29, 6, 0, 0, 0}), -1.25);
    const DateTimeParts p = decodeDateTime(45640.5);
    EXPECT_EQ(p.year, 2024);
    EXPECT_EQ(p.month, 12);
    EXPECT_EQ(p.day, 14);
    EXPECT_EQ(p.hour, 12);
    TDateTime v = 0;
    EXPECT_FALSE(tryEncodeDateTime({2023, 2, 29}, v));
    EXPECT_TRUE(tryEncodeDateTime({2024, 2, 29}, v));
}

TEST(DateTime, Formats)
{
    const TDateTime t = encodeDateTime({2025, 12, 14, 9, 5, 7, 0});
    EXPECT_EQ(formatDateTime("dd.mm.yyyy", t), "14.12.2025");
    EXPECT_EQ(formatDateTime("h:mm:ss", t), "9:05:07");
    EXPECT_EQ(formatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t), "2025-12-14 09:05:07.000");
}

TEST(DateTime, FileTimeRoundTrip)
{
    const TDateTime t = encodeDateTime({2024, 1, 2, 3, 4, 5, 6});
    EXPECT_EQ(toFileTime(encodeDateTime({1601, 1, 1})), 0u);
    EXPECT_DOUBLE_EQ(fromFileTime(toFileTime(t)), t);
    EXPECT_EQ(toTimeTUtc(encodeDateTime({1970, 1, 2})), 86400);
}

TEST(DateTime, ParseFloatWithDecimalComma)
{
    EXPECT_EQ(parseFloat("45640,5", ','), 45640.5);
    EXPECT_EQ(parseFloat(" 12 ", ','), 12.0);
    EXPECT_EQ(parseFloat("1,5E2", ','), 150.0);
    EXPECT_FALSE(parseFloat("45640.5", ',').has_value());
    EXPECT_FALSE(parseFloat("", ',').has_value());
    EXPECT_FALSE(parseFloat("abc", ',').has_value());
    EXPECT_EQ(invalidFloatMessage("45640.5"), "'45640.5' is not a valid floating point value");
}

} // namespace
} // namespace quillor
