#include "app/params.h"

#include "app/param_scan.h"
#include "common/text.h"

#include <optional>
#include <type_traits>

namespace quillor {

namespace {

// The lines as the scan of a body finds them: one rule for whole texts and arriving ones.
template <typename Line> void splitInto(std::string_view text, std::vector<Line>& lines)
{
    TParamScan scan;
    scan.Read(text, true);
    if constexpr (std::is_same_v<Line, std::string_view>) {
        scan.Lines(text, lines);
    } else {
        std::vector<std::string_view> views;
        scan.Lines(text, views);
        lines.assign(views.begin(), views.end());
    }
}

template <typename Line>
std::optional<std::string_view> findValue(const std::vector<Line>& lines, std::string_view name)
{
    for (const std::string_view line : lines) {
        const auto eq = line.find('=');
        if (eq != std::string_view::npos && equalsIgnoreCase(line.substr(0, eq), name)) {
            return line.substr(eq + 1);
        }
    }
    return std::nullopt;
}

template <typename Line> std::string valueOf(const std::vector<Line>& lines, std::string_view name)
{
    return std::string(findValue(lines, name).value_or(std::string_view()));
}

} // namespace

void SplitParams(std::string_view text, std::vector<std::string>& lines)
{
    splitInto(text, lines);
}

void SplitParams(std::string_view text, std::vector<std::string_view>& lines)
{
    splitInto(text, lines);
}

std::string ParamValue(const std::vector<std::string>& lines, std::string_view name)
{
    return valueOf(lines, name);
}

std::string ParamValue(const std::vector<std::string_view>& lines, std::string_view name)
{
    return valueOf(lines, name);
}

std::optional<std::string_view> FindParamValue(
    const std::vector<std::string_view>& lines, std::string_view name)
{
    return findValue(lines, name);
}

std::string TakeParamValue(
    std::string&& text, std::vector<std::string_view>& lines, std::string_view name)
{
    const auto value = findValue(lines, name);
    lines.clear();
    return TakeParamValue(std::move(text), value);
}

std::string TakeParamValue(std::string&& text, std::optional<std::string_view> value)
{
    if (!value) {
        return {};
    }
    // Measured before the text moves: a short text lives inside the string object itself.
    const auto offset = static_cast<std::size_t>(value->data() - text.data());
    const std::size_t size = value->size();
    text.erase(0, offset);
    text.resize(size);
    return std::move(text);
}

} // namespace quillor
