#pragma once
// TDateTime: days since 1899-12-30 as a double, the time of day as the fraction; local time unless
// a caller says otherwise.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quillor {

using TDateTime = double;

struct TDateTimeParts {
    int Year = 1899;
    int Month = 12;
    int Day = 30;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int Millisecond = 0;
};

// False for fields out of range (month 13, 31 February, hour 24, ...).
bool TryEncodeDateTime(const TDateTimeParts& parts, TDateTime& value);
TDateTime EncodeDateTime(const TDateTimeParts& parts); // throws std::invalid_argument
// Defined for every value: outside the years 1 to 9999 the fields are those of the nearest end of
// that range (0001-01-01 00:00:00.000 or 9999-12-31 23:59:59.999), NaN reads as 0.
TDateTimeParts DecodeDateTime(TDateTime value);
// Whether the value names a moment of the years 1 to 9999.
bool IsValidDateTime(TDateTime value);

TDateTime NowLocal();
TDateTime NowUtc();
// Seconds since the epoch (UTC) to a TDateTime in local time, or in UTC; moments outside the years
// 1 to 9999 give the nearest end of that range.
TDateTime FromTimeTLocal(std::time_t t);
TDateTime FromTimeTUtc(std::time_t t);
// A TDateTime read as UTC back to seconds since the epoch.
std::time_t ToTimeTUtc(TDateTime value);
// Calendar fields read as UTC to seconds since the epoch (what timegm does, which not every C
// library has); the milliseconds are dropped.
std::time_t TimeTFromUtcParts(const TDateTimeParts& parts);

// 100-ns intervals since 1601-01-01, taking the TDateTime's fields as they are (no zone shift);
// earlier moments give 0, FILETIME values past the year 9999 its last moment.
std::uint64_t ToFileTime(TDateTime value);
TDateTime FromFileTime(std::uint64_t fileTime);

// Formats with the classic pattern letters: d dd m mm yy yyyy h hh n nn s ss z zzz; "m" right
// after an hour means minutes. Other characters are copied, text in double quotes literally.
std::string FormatDateTime(std::string_view pattern, TDateTime value);

// A floating-point number with the given decimal separator (no thousands separators); leading
// and trailing blanks are allowed, as is an exponent. nullopt when the text is not a number.
std::optional<double> ParseFloat(std::string_view text, char decimalSeparator);
// A date-time written as such a number: nullopt also for numbers that name no moment of the years
// 1 to 9999 (1e300, -1e19), which fail like any other text that is not a number.
std::optional<TDateTime> ParseDateTime(std::string_view text, char decimalSeparator);
// The conversion's own failure message: '<text>' is not a valid floating point value
std::string InvalidFloatMessage(std::string_view text);

} // namespace quillor
