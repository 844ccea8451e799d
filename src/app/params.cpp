#include "app/params.h"

#include "common/text.h"

namespace quillor {

void SplitParams(std::string_view text, std::vector<std::string>& lines)
{
    lines.clear();
    while (!text.empty()) {
        const auto pos = text.find(kParamSeparator);
        if (pos == std::string_view::npos) {
            lines.emplace_back(text);
            break;
        }
        lines.emplace_back(text.substr(0, pos));
        text.remove_prefix(pos + kParamSeparator.size());
    }
}

std::string ParamValue(const std::vector<std::string>& lines, std::string_view name)
{
    for (const auto& line : lines) {
        const auto eq = line.find('=');
        if (eq != std::string::npos
            && equalsIgnoreCase(std::string_view(line).substr(0, eq), name)) {
            return line.substr(eq + 1);
        }
    }
    return {};
}

} // namespace quillor
