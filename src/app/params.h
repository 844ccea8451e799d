#pragma once
// The request parameters: lines separated by "~a7d@", each a name=value pair.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillor {

constexpr std::string_view kParamSeparator = "~a7d@";

// Splits the text at every separator: an empty text gives no lines, a trailing separator no empty
// last line, two adjacent separators an empty line. (The handler reads lines through TParamScan,
// which keeps only those that hold a name.)
void SplitParams(std::string_view text, std::vector<std::string>& lines);
// The same lines as views into the text (which must outlive them): a large value is then copied
// only when it is taken.
void SplitParams(std::string_view text, std::vector<std::string_view>& lines);

// The text after the first "=" of the first line whose name (the text before that "=") equals name
// without regard to case; empty when there is none. Values are kept whole (not trimmed, not
// percent-decoded, "=" inside kept).
std::string ParamValue(const std::vector<std::string>& lines, std::string_view name);
// The same value as a view into the line; none when no line has that name.
std::optional<std::string_view> FindParamValue(
    const std::vector<std::string_view>& lines, std::string_view name);
std::string ParamValue(const std::vector<std::string_view>& lines, std::string_view name);
// ParamValue taken out of the text that the lines view, in place: a value of tens of megabytes is
// then held once, in the buffer it arrived in. The text and the lines are used up.
std::string TakeParamValue(
    std::string&& text, std::vector<std::string_view>& lines, std::string_view name);
// The same for a value already found (FindParamValue) in the text; the text is used up.
std::string TakeParamValue(std::string&& text, std::optional<std::string_view> value);

} // namespace quillor
