#include "common/datetime.h"

#include <array>
#include <gtest/gtest.h>
#include <limits>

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

TEST(DateTime, UtcFieldsToTimeT)
{
    const struct {
        DateTimeParts Parts;
        std::time_t Seconds;
    } cases[] = {
        {{1970, 1, 1}, 0},
        {{1969, 12, 31, 23, 59, 59}, -1},
        {{1900, 3, 1}, -2203891200}, // 1900 has no 29 February
        {{2000, 2, 29}, 951782400},
        {{2000, 3, 1}, 951868800},
        {{2024, 2, 29, 12, 34, 56, 999}, 1709210096},
        {{2038, 1, 19, 3, 14, 8}, 2147483648},
        {{2100, 3, 1}, 4107542400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Seconds);
        EXPECT_EQ(TimeTFromUtcParts(c.Parts), c.Seconds);
        EXPECT_EQ(toTimeTUtc(fromTimeTUtc(c.Seconds)), c.Seconds);
    }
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

// Far outside the years 1 to 9999 the helpers clamp to the nearest end of that range instead of
// leaving it to float-to-integer casts and overflowing arithmetic.
TEST(DateTime, HelpersAreDefinedForEveryValue)
{
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const DateTimeParts first {1, 1, 1, 0, 0, 0, 0};
    const DateTimeParts last {9999, 12, 31, 23, 59, 59, 999};
    const DateTimeParts zero {1899, 12, 30, 0, 0, 0, 0};
    const struct {
        double Value;
        DateTimeParts Parts;
    } cases[] = {
        {1e300, last},
        {1e12, last},
        {2958466.0, last},
        {2958465.9999999999, last}, // rounds up into the year 10000
        {kInf, last},
        {-1e300, first},
        {-1e19, first},
        {-693594.5, first},
        {-kInf, first},
        {std::numeric_limits<double>::quiet_NaN(), zero},
        {2958465.5, {9999, 12, 31, 12, 0, 0, 0}},
        {-693593.0, first},
        // Before the epoch the time of day counts forward from the day: rounded up to midnight
        // it is the next day.
        {-1.99999999999, zero},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        const DateTimeParts p = decodeDateTime(c.Value);
        EXPECT_EQ((std::array {p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond}),
            (std::array {c.Parts.year, c.Parts.month, c.Parts.day, c.Parts.hour, c.Parts.minute,
                c.Parts.second, c.Parts.millisecond}));
        // The other helpers go through the same fields.
        EXPECT_EQ(
            toFileTime(c.Value), c.Parts.year < 1601 ? 0u : toFileTime(encodeDateTime(c.Parts)));
        EXPECT_EQ(toTimeTUtc(c.Value), toTimeTUtc(encodeDateTime(c.Parts)));
    }
    // FILETIME and time_t values beyond the year 9999 read as its last moment.
    EXPECT_EQ(fromFileTime(std::numeric_limits<std::uint64_t>::max()), encodeDateTime(last));
    EXPECT_EQ(decodeDateTime(fromTimeTUtc(std::numeric_limits<std::time_t>::max())).year, 9999);
    EXPECT_EQ(decodeDateTime(fromTimeTUtc(std::numeric_limits<std::time_t>::min())).year, 1);
    EXPECT_EQ(decodeDateTime(fromTimeTLocal(std::numeric_limits<std::time_t>::max())).year, 9999);
}

// TIMESTAMP: a number that names no date of the years 1 to 9999 is refused like any other text
// that is not a number.
TEST(DateTime, ParseDateTimeRefusesNumbersOutsideTheDateRange)
{
    EXPECT_EQ(parseDateTime("45640,5", ','), 45640.5);
    EXPECT_EQ(parseDateTime("0", ','), 0.0);
    EXPECT_EQ(parseDateTime("-693593", ','), -693593.0);
    EXPECT_EQ(parseDateTime("2958465,5", ','), 2958465.5);
    for (const char* text : {"1e300", "-1e19", "1000000000000", "2958466", "-693594", "1e400",
             "NaN", "nan", "inf", "-inf", "Infinity", "INF", "nan(1)", "0x10", "45640.5", ""}) {
        EXPECT_FALSE(parseDateTime(text, ',').has_value()) << text;
    }
}

} // namespace
} // namespace quillor
