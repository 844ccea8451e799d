/*
 * Converts between a day count held as a double and calendar fields, Unix seconds, FILETIME counts
 * and text. The conversions meet in TDateTimeParts and in whole days counted from 1970-01-01,
 * which DaysFromCivil and CivilFromDays compute; kEpochDelta moves such a day to the 1899-12-30
 * base and back. Encoding rejects fields out of range, while decoding and the time_t and FILETIME
 * conversions hold the result at an end of the supported years. Text goes out through the decoded
 * fields and comes in as a plain number that is then checked against the same range.
 */
#include "common/datetime.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace quillor {

namespace {

constexpr double kMsPerDay = 86400000.0;

bool IsLeap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must already be 1 to 12, since it indexes the table unchecked.
int DaysInMonth(int year, int month)
{
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Days from the civil date to 1970-01-01 (Howard Hinnant's algorithm).
long long DaysFromCivil(int y, int m, int d)
{
    // The year is taken to begin in March, so January and February belong to the one before and a
    // leap day falls at its very end.
    y -= m <= 2;
    // Floor division into 400-year blocks; plain division would round negative years towards zero.
    // Year -1 gives (-1 - 399) / 400 = -1, which leaves yoe = 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: (153 * month + 2) / 5 yields the days before each month, 0 for
    // March, 31 for April, 61 for May.
    const unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5
        + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A block of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 itself: era 4, doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of DaysFromCivil: splits the day number into a 400-year block, a year in it and a
// day of the March-based year.
void CivilFromDays(long long z, int& y, int& m, int& d)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days, so that dividing by 365 does not run into the next
    // year too early.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February go back to the calendar year that DaysFromCivil took them from.
    y = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (m <= 2));
}

const long long kEpochDelta = DaysFromCivil(1899, 12, 30); // 1899-12-30 relative to 1970-01-01

// The moments the fields can describe: from 0001-01-01 00:00 up to, not including, 10000-01-01.
// Before the epoch the fraction counts forward from the (negative) day, so the first day runs from
// -693593.0 to just above -693594.0.
constexpr double kFirstDay = -693593.0;
// The day number of 10000-01-01, the first moment out of range.
constexpr double kEndDay = 2958466.0;
constexpr TDateTimeParts kFirstMoment {1, 1, 1, 0, 0, 0, 0};
constexpr TDateTimeParts kLastMoment {9999, 12, 31, 23, 59, 59, 999};

// Takes fields the C library has filled in. The year is checked here because a local offset can
// carry a moment at either end into year 0 or 10000, for which EncodeDateTime would throw.
TDateTime FromTm(const std::tm& tm, int millisecond)
{
    // tm_year counts from 1900; compared before adding, so that nothing can overflow.
    if (tm.tm_year < 1 - 1900) {
        return EncodeDateTime(kFirstMoment);
    }
    if (tm.tm_year > 9999 - 1900) {
        return EncodeDateTime(kLastMoment);
    }
    // The C library may report a leap second as 60, which the encoder rejects, so it is held at
    // 59.
    return EncodeDateTime({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
        tm.tm_sec > 59 ? 59 : tm.tm_sec, millisecond});
}

// Seconds since the epoch held within the years 1 to 9999 (UTC), so that the C library can
// convert them; a local offset may still move the result a few hours past either end.
std::time_t ClampToDateRange(std::time_t t)
{
    constexpr std::time_t kFirst = -62135596800; // 0001-01-01T00:00:00Z
    constexpr std::time_t kLast = 253402300799; // 9999-12-31T23:59:59Z
    return std::clamp(t, kFirst, kLast);
}

TDateTime FromTimeT(std::time_t t, bool local)
{
    const std::time_t clamped = ClampToDateRange(t);
    if (!local) {
        // Calendar arithmetic: the Windows C library's gmtime knows no moment before 1970.
        const long long seconds = static_cast<long long>(clamped);
        // Rounds down, so that the second of the day stays within 0 to 86399. For -1 the quotient
        // is 0 and the remainder -1, giving day -1 and second 86399: 1969-12-31 23:59:59.
        const long long days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
        const auto ofDay = static_cast<int>(seconds - days * 86400);
        TDateTimeParts parts;
        CivilFromDays(days, parts.Year, parts.Month, parts.Day);
        parts.Hour = ofDay / 3600;
        parts.Minute = ofDay / 60 % 60;
        parts.Second = ofDay % 60;
        return EncodeDateTime(parts);
    }
    std::tm tm {};
    if (localtime_r(&clamped, &tm) == nullptr) {
        return EncodeDateTime(t < 0 ? kFirstMoment : kLastMoment);
    }
    return FromTm(tm, 0);
}

// The clock's time to the millisecond, local or UTC.
TDateTime Now(bool local)
{
    const auto now = std::chrono::system_clock::now();
    // Milliseconds and seconds come from one reading of the clock; two readings could straddle a
    // second and disagree.
    const auto ms
        = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()
        % 1000;
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm {};
    if (local) {
        localtime_r(&t, &tm);
    } else {
        gmtime_r(&t, &tm);
    }
    return FromTm(tm, static_cast<int>(ms));
}

} // namespace

bool TryEncodeDateTime(const TDateTimeParts& p, TDateTime& value)
{
    // The month is tested before the day because DaysInMonth may only be called with a valid
    // month. On failure value is left untouched.
    if (p.Year < 1 || p.Year > 9999 || p.Month < 1 || p.Month > 12 || p.Day < 1
        || p.Day > DaysInMonth(p.Year, p.Month) || p.Hour < 0 || p.Hour > 23 || p.Minute < 0
        || p.Minute > 59 || p.Second < 0 || p.Second > 59 || p.Millisecond < 0
        || p.Millisecond > 999) {
        return false;
    }
    const double days = static_cast<double>(DaysFromCivil(p.Year, p.Month, p.Day) - kEpochDelta);
    // 1899-12-29 06:00 is day -1 with time 0.25 and so becomes -1.25, not -0.75.
    const double time
        = (((p.Hour * 60.0 + p.Minute) * 60.0 + p.Second) * 1000.0 + p.Millisecond) / kMsPerDay;
    // Before the epoch the fraction counts forward from the (negative) day, as the classic type
    // does.
    value = days >= 0 ? days + time : days - time;
    return true;
}

TDateTime EncodeDateTime(const TDateTimeParts& parts)
{
    TDateTime value = 0;
    if (!TryEncodeDateTime(parts, value)) {
        throw std::invalid_argument("invalid date or time");
    }
    return value;
}

bool IsValidDateTime(TDateTime value)
{
    // The lower bound lies a whole day below kFirstDay, because the times of that first day make
    // the value smaller. NaN fails both comparisons.
    return value > kFirstDay - 1.0 && value < kEndDay;
}

TDateTimeParts DecodeDateTime(TDateTime value)
{
    if (std::isnan(value)) {
        value = 0;
    }
    // Checked before any conversion to an integer: far outside, that conversion is undefined.
    if (!IsValidDateTime(value)) {
        return value < 0 ? kFirstMoment : kLastMoment;
    }
    // Round to whole milliseconds first so that 0.5 day is exactly noon.
    const double dayPart = std::trunc(value);
    // The sign belongs to the day alone, so the fraction is taken as a magnitude: -1.25 is day -1
    // and 21600000 ms, 06:00 on 1899-12-29. Between -1 and 1 the day is 0, so -0.25 and 0.25 read
    // alike.
    long long ms = std::llround(std::fabs(value - dayPart) * kMsPerDay);
    long long days = static_cast<long long>(dayPart);
    if (ms >= static_cast<long long>(kMsPerDay)) {
        // The time of day rounded up to midnight: the next day, also before the epoch, where the
        // fraction counts forward from the day.
        ms -= static_cast<long long>(kMsPerDay);
        days += 1;
        // Rounding up the last instant of 9999 would otherwise produce the year 10000, which the
        // encoder refuses.
        if (days >= static_cast<long long>(kEndDay)) {
            return kLastMoment;
        }
    }
    TDateTimeParts p;
    CivilFromDays(days + kEpochDelta, p.Year, p.Month, p.Day);
    p.Hour = static_cast<int>(ms / 3600000);
    p.Minute = static_cast<int>(ms / 60000 % 60);
    p.Second = static_cast<int>(ms / 1000 % 60);
    p.Millisecond = static_cast<int>(ms % 1000);
    return p;
}

TDateTime NowLocal()
{
    return Now(true);
}

TDateTime NowUtc()
{
    return Now(false);
}

TDateTime FromTimeTLocal(std::time_t t)
{
    return FromTimeT(t, true);
}

TDateTime FromTimeTUtc(std::time_t t)
{
    return FromTimeT(t, false);
}

std::time_t TimeTFromUtcParts(const TDateTimeParts& parts)
{
    // Already counted from 1970, so kEpochDelta plays no part: 1970-01-02 01:00 gives 86400 + 3600
    // = 90000. The fields are not checked here.
    const long long days = DaysFromCivil(parts.Year, parts.Month, parts.Day);
    return static_cast<std::time_t>(
        days * 86400 + parts.Hour * 3600 + parts.Minute * 60 + parts.Second);
}

std::time_t ToTimeTUtc(TDateTime value)
{
    return TimeTFromUtcParts(DecodeDateTime(value));
}

std::uint64_t ToFileTime(TDateTime value)
{
    const TDateTimeParts p = DecodeDateTime(value);
    const long long days = DaysFromCivil(p.Year, p.Month, p.Day) - DaysFromCivil(1601, 1, 1);
    if (days < 0) {
        return 0; // FILETIME begins in 1601
    }
    // The long long day count comes first, so the whole product is computed in 64 bits. One
    // millisecond is 10000 units of 100 ns.
    const long long ms
        = ((days * 24 + p.Hour) * 60 + p.Minute) * 60000LL + p.Second * 1000LL + p.Millisecond;
    return static_cast<std::uint64_t>(ms) * 10000ULL;
}

TDateTime FromFileTime(std::uint64_t fileTime)
{
    // Dividing first makes the largest input fit a signed number; anything finer than a
    // millisecond is dropped.
    const long long ms = static_cast<long long>(fileTime / 10000ULL); // below 2^61
    const long long days = ms / 86400000LL + DaysFromCivil(1601, 1, 1);
    // Tested before the fields are built, since EncodeDateTime would throw for a later year.
    if (days > DaysFromCivil(9999, 12, 31)) {
        return EncodeDateTime(kLastMoment);
    }
    const long long rest = ms % 86400000LL;
    TDateTimeParts p;
    CivilFromDays(days, p.Year, p.Month, p.Day);
    p.Hour = static_cast<int>(rest / 3600000);
    p.Minute = static_cast<int>(rest / 60000 % 60);
    p.Second = static_cast<int>(rest / 1000 % 60);
    p.Millisecond = static_cast<int>(rest % 1000);
    return EncodeDateTime(p);
}

// Walks the pattern in runs of one letter, upper and lower case alike; the length of a run selects
// the padding.
std::string FormatDateTime(std::string_view pattern, TDateTime value)
{
    const TDateTimeParts p = DecodeDateTime(value);
    std::string out;
    // Pads with zeros but never shortens: a longer number is written whole.
    const auto number = [&out](int v, std::size_t width) {
        std::string digits = std::to_string(v);
        if (digits.size() < width) {
            out.append(width - digits.size(), '0');
        }
        out += digits;
    };
    // Set by an hour and cleared by the other field letters, but not by "m" or copied characters.
    // In "hh:mm dd.mm" the first mm is therefore minutes and, after dd, the second is the month.
    bool afterHour = false;
    for (std::size_t i = 0; i < pattern.size();) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(pattern[i])));
        std::size_t run = 1;
        while (i + run < pattern.size()
            && std::tolower(static_cast<unsigned char>(pattern[i + run])) == c) {
            ++run;
        }
        switch (c) {
        case 'd':
            number(p.Day, run >= 2 ? 2 : 1);
            break;
        case 'm':
            if (afterHour) {
                number(p.Minute, run >= 2 ? 2 : 1);
            } else {
                number(p.Month, run >= 2 ? 2 : 1);
            }
            break;
        case 'y':
            if (run <= 2) {
                number(p.Year % 100, 2);
            } else {
                number(p.Year, 4);
            }
            break;
        case 'h':
            number(p.Hour, run >= 2 ? 2 : 1);
            break;
        case 'n':
            number(p.Minute, run >= 2 ? 2 : 1);
            break;
        case 's':
            number(p.Second, run >= 2 ? 2 : 1);
            break;
        case 'z':
            number(p.Millisecond, run >= 3 ? 3 : 1);
            break;
        case '"': {
            const std::size_t close = pattern.find('"', i + 1);
            // An unclosed quote takes the rest of the pattern as literal text.
            const std::size_t end = close == std::string_view::npos ? pattern.size() : close;
            out.append(pattern.substr(i + 1, end - i - 1));
            i = end == pattern.size() ? end : end + 1;
            continue;
        }
        default:
            // Copied from the pattern and not from c, which is lower-cased.
            out.append(pattern.substr(i, run));
            i += run;
            continue;
        }
        if (c != 'm' && std::isalpha(static_cast<unsigned char>(c))) {
            afterHour = c == 'h';
        }
        i += run;
    }
    return out;
}

std::optional<double> ParseFloat(std::string_view text, char decimalSeparator)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && text[begin] == ' ') {
        ++begin;
    }
    while (end > begin && text[end - 1] == ' ') {
        --end;
    }
    std::string normalized;
    for (std::size_t i = begin; i < end; ++i) {
        const char c = text[i];
        // Tested before the general refusal of '.' and ',', so just the chosen separator passes:
        // with ',' the text "1,5" becomes "1.5", while "1.5" is refused. The letters let through
        // are e and E, which keeps out the "inf" and "nan" that from_chars would read.
        if (c == decimalSeparator) {
            normalized += '.';
        } else if (c == '.' || c == ','
            || !(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == 'e'
                || c == 'E')) {
            return std::nullopt;
        } else {
            normalized += c;
        }
    }
    if (normalized.empty()) {
        return std::nullopt;
    }
    const char* first = normalized.data();
    // from_chars does not accept a leading plus sign.
    if (*first == '+') {
        ++first;
    }
    double value = 0;
    const auto [ptr, ec] = std::from_chars(first, normalized.data() + normalized.size(), value);
    // The number must use up the whole text: "1.5.2" stops at the second point and is refused. An
    // overflow such as 1e999 comes back as an error code.
    if (ec != std::errc() || ptr != normalized.data() + normalized.size()
        || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<TDateTime> ParseDateTime(std::string_view text, char decimalSeparator)
{
    const auto value = ParseFloat(text, decimalSeparator);
    if (!value || !IsValidDateTime(*value)) {
        return std::nullopt;
    }
    return value;
}

std::string InvalidFloatMessage(std::string_view text)
{
    // Appended piece by piece: GCC 12 warns (-Wrestrict) about the inlined copies of a chain of
    // string additions that begins with a literal.
    constexpr std::string_view kTail = "' is not a valid floating point value";
    std::string message;
    // The extra 1 is for the opening quote; the closing one is part of kTail.
    message.reserve(text.size() + kTail.size() + 1);
    message += '\'';
    message += text;
    message += kTail;
    return message;
}

} // namespace quillor
