#include "app/url_target.h"

#include <boost/beast/core/string.hpp>

namespace quillor {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::string PercentDecode(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0
            && HexValue(text[i + 2]) >= 0) {
            result += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            result += text[i];
        }
    }
    return result;
}

std::pair<std::string, std::string> SplitTarget(std::string_view target)
{
    const auto q = target.find('?');
    if (q == std::string_view::npos) {
        return {PercentDecode(target), {}};
    }
    return {PercentDecode(target.substr(0, q)), std::string(target.substr(q + 1))};
}

bool IsFormUrlEncoded(std::string_view contentType)
{
    std::string_view media = contentType.substr(0, contentType.find(';'));
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) {
        media.remove_prefix(1);
    }
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) {
        media.remove_suffix(1);
    }
    return boost::beast::iequals(
        boost::beast::string_view(media.data(), media.size()), "application/x-www-form-urlencoded");
}

bool FillRequestEnvelope(std::string_view method, std::string_view target,
    std::string_view contentType, std::string body, THttpRequest& in)
{
    in.Method = std::string(method);
    auto [document, query] = SplitTarget(target);
    in.Document = std::move(document);
    if (!IsFormUrlEncoded(contentType)) {
        in.ParamText = std::move(query);
        return false;
    }
    in.ParamText = std::move(body);
    if (!query.empty()) {
        in.ParamText += '&';
        in.ParamText += query;
    }
    return true;
}

} // namespace quillor
