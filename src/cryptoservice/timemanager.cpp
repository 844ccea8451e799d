/*
 * Converts date-times to CryptoService's text form and back. Writing breaks the value into parts
 * and joins them with a chosen time separator. Reading normalises the text, walks it once with a
 * TScanner and encodes the parts found; whatever does not fit ends in NotADate, which throws
 * EConvertError.
 */
#include "cryptoservice/timemanager.h"

#include <cctype>
#include <string>

namespace quillor {

namespace {

// std::to_string adds no leading zeros, so the parts 2024, 3, 5, 9, 7, 3 with "_" give
// "2024-3-5T9_7_3Z". Milliseconds are not written.
std::string JoinParts(const TDateTimeParts& p, char timeSeparator)
{
    return std::to_string(p.Year) + "-" + std::to_string(p.Month) + "-" + std::to_string(p.Day)
        + "T" + std::to_string(p.Hour) + timeSeparator + std::to_string(p.Minute) + timeSeparator
        + std::to_string(p.Second) + "Z";
}

[[noreturn]] void NotADate(std::string_view text)
{
    throw EConvertError("'" + std::string(text) + "' is not a valid date and time");
}

// A small cursor over the text; every number is a run of ASCII digits.
class TScanner {
public:
    // Keeps a view, not a copy, so the text must outlive the scanner and stay unchanged meanwhile.
    explicit TScanner(std::string_view text)
        : m_text(text)
    {
    }

    void SkipBlanks()
    {
        while (m_pos < m_text.size() && m_text[m_pos] == ' ') {
            ++m_pos;
        }
    }
    bool AtEnd() const { return m_pos == m_text.size(); }
    // Moves on only if the character matches; otherwise the cursor stays where it was.
    bool Accept(char c)
    {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    bool PeekDigit() const
    {
        // The cast is needed because std::isdigit is undefined for negative char values, which
        // non-ASCII bytes can be.
        return m_pos < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_pos]));
    }
    // Up to maxDigits digits (at least one); false if none.
    bool Number(int& value, std::size_t maxDigits, std::size_t* digits = nullptr)
    {
        std::size_t count = 0;
        value = 0;
        while (PeekDigit() && count < maxDigits) {
            value = value * 10 + (m_text[m_pos] - '0');
            ++m_pos;
            ++count;
        }
        if (digits) {
            *digits = count;
        }
        // A longer run of digits is refused, not split: "123" with maxDigits 2 reads 12, sees the
        // 3 and returns false. The cursor and value have moved by then, so a failed read cannot be
        // retried.
        return count > 0 && !PeekDigit();
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

} // namespace

std::string TTimeManager::FormattedTimeForCS(TDateTime dataTime) const
{
    TDateTimeParts p = DecodeDateTime(dataTime);
    // The year alone decides, and a clamped date loses its month, day and time as well.
    if (p.Year < 2000) {
        p = TDateTimeParts {2000, 1, 1, 0, 0, 0, 0};
    } else if (p.Year >= 2128) {
        p = TDateTimeParts {2127, 12, 31, 23, 59, 59, 0};
    }
    return JoinParts(p, ':');
}

std::string TTimeManager::ConvertWithoutColon(TDateTime dataTime) const
{
    return JoinParts(DecodeDateTime(dataTime), '_');
}

TDateTime TTimeManager::ConvertDateTimeStringToTDateTime(
    std::string_view strDateTime, std::string_view ADateFormat) const
{
    // Comes before the format check, so empty text gives 0 with any format.
    if (strDateTime.empty()) {
        return 0;
    }
    // Edited as a copy, so that error messages can still quote the text as it was passed in. With
    // T turned into a blank, "2023-05-01T10:20" and "2023-05-01 10:20" read the same.
    std::string text(strDateTime);
    if (const auto t = text.find('T'); t != std::string::npos) {
        text[t] = ' ';
    }
    if (!text.empty() && text.back() == 'Z') {
        text.pop_back();
    }

    const bool dayFirst = ADateFormat == "dd-mm-yyyy";
    if (!dayFirst && ADateFormat != "yyyy-mm-dd") {
        throw EConvertError("unsupported date format '" + std::string(ADateFormat) + "'");
    }

    TScanner in(text);
    TDateTimeParts p;
    std::size_t yearDigits = 0;
    in.SkipBlanks();
    bool ok = dayFirst ? in.Number(p.Day, 2) && in.Accept('-') && in.Number(p.Month, 2)
            && in.Accept('-') && in.Number(p.Year, 4, &yearDigits)
                       : in.Number(p.Year, 4, &yearDigits) && in.Accept('-')
            && in.Number(p.Month, 2) && in.Accept('-') && in.Number(p.Day, 2);
    // Number also takes shorter years, so the digit count is checked apart: "2023-5-1" is
    // accepted, "23-05-01" is not.
    ok = ok && yearDigits == 4;
    if (!ok) {
        NotADate(strDateTime);
    }
    // The time may be absent or stop after the minutes, and the parts not read must then be 0.
    p.Hour = p.Minute = p.Second = p.Millisecond = 0;
    in.SkipBlanks();
    if (!in.AtEnd()) {
        // The time: h:n, h:n:s or h:n:s.zzz.
        ok = in.Number(p.Hour, 2) && in.Accept(':') && in.Number(p.Minute, 2);
        if (ok && in.Accept(':')) {
            ok = in.Number(p.Second, 2);
            if (ok && in.Accept('.')) {
                ok = in.Number(p.Millisecond, 3);
            }
        }
        in.SkipBlanks();
        // Refuses anything left after the time, such as a second trailing letter.
        ok = ok && in.AtEnd();
        if (!ok) {
            NotADate(strDateTime);
        }
    }
    TDateTime value = 0;
    // The scanner checked only the digits and their count, so a month such as 13 gets this far;
    // the encoder has the last word.
    if (!TryEncodeDateTime(p, value)) {
        NotADate(strDateTime);
    }
    return value;
}

} // namespace quillor
