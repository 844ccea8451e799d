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

struct DateTimeParts {
    int year = 1899;
    int month = 12;
    int day = 30;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// False for fields out of range (month 13, 31 February, hour 24, ...).
bool tryEncodeDateTime(const DateTimeParts& parts, TDateTime& value);
TDateTime encodeDateTime(const DateTimeParts& parts); // throws std::invalid_argument
// Defined for every value: outside the years 1 to 9999 the fields are those of the nearest end of
// that range (0001-01-01 00:00:00.000 or 9999-12-31 23:59:59.999), NaN reads as 0.
DateTimeParts decodeDateTime(TDateTime value);
// Whether the value names a moment of the years 1 to 9999.
bool isValidDateTime(TDateTime value);

TDateTime nowLocal();
TDateTime nowUtc();
// Seconds since the epoch (UTC) to a TDateTime in local time, or in UTC; moments outside the years
// 1 to 9999 give the nearest end of that range.
TDateTime fromTimeTLocal(std::time_t t);
TDateTime fromTimeTUtc(std::time_t t);
// A TDateTime read as UTC back to seconds since the epoch.
std::time_t toTimeTUtc(TDateTime value);
// Calendar fields read as UTC to seconds since the epoch (what timegm does, which not every C
// library has); the milliseconds are dropped.
std::time_t TimeTFromUtcParts(const DateTimeParts& parts);

// 100-ns intervals since 1601-01-01, taking the TDateTime's fields as they are (no zone shift);
// earlier moments give 0, FILETIME values past the year 9999 its last moment.
std::uint64_t toFileTime(TDateTime value);
TDateTime fromFileTime(std::uint64_t fileTime);

// Formats with the classic pattern letters: d dd m mm yy yyyy h hh n nn s ss z zzz; "m" right
// after an hour means minutes. Other characters are copied, text in double quotes literally.
std::string formatDateTime(std::string_view pattern, TDateTime value);

// A floating-point number with the given decimal separator (no thousands separators); leading
// and trailing blanks are allowed, as is an exponent. nullopt when the text is not a number.
std::optional<double> parseFloat(std::string_view text, char decimalSeparator);
// A date-time written as such a number: nullopt also for numbers that name no moment of the years
// 1 to 9999 (1e300, -1e19), which fail like any other text that is not a number.
std::optional<TDateTime> parseDateTime(std::string_view text, char decimalSeparator);
// The conversion's own failure message: '<text>' is not a valid floating point value
std::string invalidFloatMessage(std::string_view text);

} // namespace quillor
