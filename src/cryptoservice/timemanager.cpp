#include "cryptoservice/timemanager.h"

#include <cctype>
#include <string>

namespace quillor {

namespace {

std::string joinParts(const DateTimeParts& p, char timeSeparator)
{
    return std::to_string(p.year) + "-" + std::to_string(p.month) + "-" + std::to_string(p.day)
        + "T" + std::to_string(p.hour) + timeSeparator + std::to_string(p.minute) + timeSeparator
        + std::to_string(p.second) + "Z";
}

[[noreturn]] void notADate(std::string_view text)
{
    throw EConvertError("'" + std::string(text) + "' is not a valid date and time");
}

// A small cursor over the text; every number is a run of ASCII digits.
class Scanner {
public:
    explicit Scanner(std::string_view text)
        : m_text(text)
    {
    }

    void skipBlanks()
    {
        while (m_pos < m_text.size() && m_text[m_pos] == ' ') {
            ++m_pos;
        }
    }
    bool atEnd() const { return m_pos == m_text.size(); }
    bool accept(char c)
    {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    bool peekDigit() const
    {
        return m_pos < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_pos]));
    }
    // Up to maxDigits digits (at least one); false if none.
    bool number(int& value, std::size_t maxDigits, std::size_t* digits = nullptr)
    {
        std::size_t count = 0;
        value = 0;
        while (peekDigit() && count < maxDigits) {
            value = value * 10 + (m_text[m_pos] - '0');
            ++m_pos;
            ++count;
        }
        if (digits) {
            *digits = count;
        }
        return count > 0 && !peekDigit();
    }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

} // namespace

std::string TTimeManager::FormattedTimeForCS(TDateTime dataTime) const
{
    DateTimeParts p = decodeDateTime(dataTime);
    if (p.year < 2000) {
        p = DateTimeParts {2000, 1, 1, 0, 0, 0, 0};
    } else if (p.year >= 2128) {
        p = DateTimeParts {2127, 12, 31, 23, 59, 59, 0};
    }
    return joinParts(p, ':');
}

std::string TTimeManager::ConvertWithoutColon(TDateTime dataTime) const
{
    return joinParts(decodeDateTime(dataTime), '_');
}

TDateTime TTimeManager::ConvertDateTimeStringToTDateTime(
    std::string_view strDateTime, std::string_view ADateFormat) const
{
    if (strDateTime.empty()) {
        return 0;
    }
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

    Scanner in(text);
    DateTimeParts p;
    std::size_t yearDigits = 0;
    in.skipBlanks();
    bool ok = dayFirst ? in.number(p.day, 2) && in.accept('-') && in.number(p.month, 2)
            && in.accept('-') && in.number(p.year, 4, &yearDigits)
                       : in.number(p.year, 4, &yearDigits) && in.accept('-')
            && in.number(p.month, 2) && in.accept('-') && in.number(p.day, 2);
    ok = ok && yearDigits == 4;
    if (!ok) {
        notADate(strDateTime);
    }
    p.hour = p.minute = p.second = p.millisecond = 0;
    in.skipBlanks();
    if (!in.atEnd()) {
        // The time: h:n, h:n:s or h:n:s.zzz.
        ok = in.number(p.hour, 2) && in.accept(':') && in.number(p.minute, 2);
        if (ok && in.accept(':')) {
            ok = in.number(p.second, 2);
            if (ok && in.accept('.')) {
                ok = in.number(p.millisecond, 3);
            }
        }
        in.skipBlanks();
        ok = ok && in.atEnd();
        if (!ok) {
            notADate(strDateTime);
        }
    }
    TDateTime value = 0;
    if (!tryEncodeDateTime(p, value)) {
        notADate(strDateTime);
    }
    return value;
}

} // namespace quillor
