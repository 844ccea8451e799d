#include "common/datetime.h"

#include <array>
#include <gtest/gtest.h>
#include <limits>

namespace quillor {
namespace {

TEST(DateTime, EncodeDecodeKnownDays)
{
    EXPECT_DOUBLE_EQ(EncodeDateTime({2024, 12, 14, 12, 0, 0, 0}), 45640.5);
    EXPECT_DOUBLE_EQ(EncodeDateTime({1899, 12, 30}), 0.0);
    EXPECT_DOUBLE_EQ(EncodeDateTime({1899, 12, 29, 6, 0, 0, 0}), -1.25);
    const TDateTimeParts p = DecodeDateTime(45640.5);
    EXPECT_EQ(p.Year, 2024);
    EXPECT_EQ(p.Month, 12);
    EXPECT_EQ(p.Day, 14);
    EXPECT_EQ(p.Hour, 12);
    TDateTime v = 0;
    EXPECT_FALSE(TryEncodeDateTime({2023, 2, 29}, v));
    EXPECT_TRUE(TryEncodeDateTime({2024, 2, 29}, v));
}

TEST(DateTime, Formats)
{
    const TDateTime t = EncodeDateTime({2025, 12, 14, 9, 5, 7, 0});
    EXPECT_EQ(FormatDateTime("dd.mm.yyyy", t), "14.12.2025");
    EXPECT_EQ(FormatDateTime("h:mm:ss", t), "9:05:07");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t), "2025-12-14 09:05:07.000");
}

TEST(DateTime, FileTimeRoundTrip)
{
    const TDateTime t = EncodeDateTime({2024, 1, 2, 3, 4, 5, 6});
    EXPECT_EQ(ToFileTime(EncodeDateTime({1601, 1, 1})), 0u);
    EXPECT_DOUBLE_EQ(FromFileTime(ToFileTime(t)), t);
    EXPECT_EQ(ToTimeTUtc(EncodeDateTime({1970, 1, 2})), 86400);
}

TEST(DateTime, UtcFieldsToTimeT)
{
    const struct {
        TDateTimeParts Parts;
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
        EXPECT_EQ(ToTimeTUtc(FromTimeTUtc(c.Seconds)), c.Seconds);
    }
}

TEST(DateTime, ParseFloatWithDecimalComma)
{
    EXPECT_EQ(ParseFloat("45640,5", ','), 45640.5);
    EXPECT_EQ(ParseFloat(" 12 ", ','), 12.0);
    EXPECT_EQ(ParseFloat("1,5E2", ','), 150.0);
    EXPECT_FALSE(ParseFloat("45640.5", ',').has_value());
    EXPECT_FALSE(ParseFloat("", ',').has_value());
    EXPECT_FALSE(ParseFloat("abc", ',').has_value());
    EXPECT_EQ(InvalidFloatMessage("45640.5"), "'45640.5' is not a valid floating point value");
}

// Far outside the years 1 to 9999 the helpers clamp to the nearest end of that range instead of
// leaving it to float-to-integer casts and overflowing arithmetic.
TEST(DateTime, HelpersAreDefinedForEveryValue)
{
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const TDateTimeParts first {1, 1, 1, 0, 0, 0, 0};
    const TDateTimeParts last {9999, 12, 31, 23, 59, 59, 999};
    const TDateTimeParts zero {1899, 12, 30, 0, 0, 0, 0};
    const struct {
        double Value;
        TDateTimeParts Parts;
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
        const TDateTimeParts p = DecodeDateTime(c.Value);
        EXPECT_EQ((std::array {p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.Millisecond}),
            (std::array {c.Parts.Year, c.Parts.Month, c.Parts.Day, c.Parts.Hour, c.Parts.Minute,
                c.Parts.Second, c.Parts.Millisecond}));
        // The other helpers go through the same fields.
        EXPECT_EQ(
            ToFileTime(c.Value), c.Parts.Year < 1601 ? 0u : ToFileTime(EncodeDateTime(c.Parts)));
        EXPECT_EQ(ToTimeTUtc(c.Value), ToTimeTUtc(EncodeDateTime(c.Parts)));
    }
    // FILETIME and time_t values beyond the year 9999 read as its last moment.
    EXPECT_EQ(FromFileTime(std::numeric_limits<std::uint64_t>::max()), EncodeDateTime(last));
    EXPECT_EQ(DecodeDateTime(FromTimeTUtc(std::numeric_limits<std::time_t>::max())).Year, 9999);
    EXPECT_EQ(DecodeDateTime(FromTimeTUtc(std::numeric_limits<std::time_t>::min())).Year, 1);
    EXPECT_EQ(DecodeDateTime(FromTimeTLocal(std::numeric_limits<std::time_t>::max())).Year, 9999);
}

// TIMESTAMP: a number that names no date of the years 1 to 9999 is refused like any other text
// that is not a number.
TEST(DateTime, ParseDateTimeRefusesNumbersOutsideTheDateRange)
{
    EXPECT_EQ(ParseDateTime("45640,5", ','), 45640.5);
    EXPECT_EQ(ParseDateTime("0", ','), 0.0);
    EXPECT_EQ(ParseDateTime("-693593", ','), -693593.0);
    EXPECT_EQ(ParseDateTime("2958465,5", ','), 2958465.5);
    for (const char* text : {"1e300", "-1e19", "1000000000000", "2958466", "-693594", "1e400",
             "NaN", "nan", "inf", "-inf", "Infinity", "INF", "nan(1)", "0x10", "45640.5", ""}) {
        EXPECT_FALSE(ParseDateTime(text, ',').has_value()) << text;
    }
}

} // namespace
} // namespace quillor
