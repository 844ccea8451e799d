#pragma once
// Date-time texts in CryptoService's format: the signing time of requests and the dates of answers.

#include "common/datetime.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace quillor {

// A date or number text of an answer that cannot be read.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TTimeManager {
public:
    // "2024-3-5T9:7:3Z": no leading zeros, milliseconds dropped, no zone shift; years before 2000
    // give 2000-1-1T0:0:0Z and years from 2128 on give 2127-12-31T23:59:59Z.
    std::string FormattedTimeForCS(TDateTime dataTime) const;
    // The same text without the clamp and with "_" in place of ":".
    std::string ConvertWithoutColon(TDateTime dataTime) const;
    // Reads "2023-05-01T10:20:30Z" (ADateFormat "yyyy-mm-dd") or "01-05-2023" ("dd-mm-yyyy"); the
    // time is optional, the result is the date-time as written. Empty text gives 0; a text that
    // does not read throws EConvertError. Independent of the process locale.
    TDateTime ConvertDateTimeStringToTDateTime(
        std::string_view strDateTime, std::string_view ADateFormat) const;
};

} // namespace quillor
