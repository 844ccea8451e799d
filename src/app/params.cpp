#include "app/params.h"

#include "common/text.h"

#include <optional>

namespace quillor {

namespace {

template <typename Line> void SplitInto(std::string_view text, std::vector<Line>& lines)
{
    lines.clear();
    while (!text.empty()) {
        const auto separator = text.find(kParamSeparator);
        lines.emplace_back(text.substr(0, separator));
        if (separator == std::string_view::npos) {
            break;
        }
        text.remove_prefix(separator + kParamSeparator.size());
    }
}

template <typename Line>
std::optional<std::string_view> FindValue(const std::vector<Line>& lines, std::string_view name)
{
    for (const std::string_view line : lines) {
        const auto eq = line.find('=');
        if (eq != std::string_view::npos && EqualsIgnoreCase(line.substr(0, eq), name)) {
            return line.substr(eq + 1);
        }
    }
    return std::nullopt;
}

template <typename Line> std::string ValueOf(const std::vector<Line>& lines, std::string_view name)
{
    return std::string(FindValue(lines, name).value_or(std::string_view()));
}

} // namespace

void SplitParams(std::string_view text, std::vector<std::string>& lines)
{
    SplitInto(text, lines);
}

void SplitParams(std::string_view text, std::vector<std::string_view>& lines)
{
    SplitInto(text, lines);
}

std::string ParamValue(const std::vector<std::string>& lines, std::string_view name)
{
    return ValueOf(lines, name);
}

std::string ParamValue(const std::vector<std::string_view>& lines, std::string_view name)
{
    return ValueOf(lines, name);
}

std::optional<std::string_view> FindParamValue(
    const std::vector<std::string_view>& lines, std::string_view name)
{
    return FindValue(lines, name);
}

std::string TakeParamValue(
    std::string&& text, std::vector<std::string_view>& lines, std::string_view name)
{
    const auto value = FindValue(lines, name);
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
