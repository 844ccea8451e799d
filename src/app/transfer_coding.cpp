#include "app/transfer_coding.h"

#include "common/text.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace quillor {

namespace {

bool IsTokenChar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

} // namespace

TTransferCoding ClassifyTransferCoding(const std::vector<std::string_view>& values)
{
    if (values.empty()) {
        return TTransferCoding::tcNone;
    }
    // The fields form one list, in order.
    std::vector<std::string_view> codings;
    for (const std::string_view value : values) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = value.find(',', start);
            std::string_view element = TrimSpacesAndTabs(value.substr(start, comma - start));
            // Parameters (";q=...") belong to the coding; only its name is looked at.
            element = TrimSpacesAndTabs(element.substr(0, element.find(';')));
            if (element.empty() || !std::all_of(element.begin(), element.end(), IsTokenChar)) {
                return TTransferCoding::tcMalformed;
            }
            codings.push_back(element);
            if (comma == std::string_view::npos) {
                break;
            }
            start = comma + 1;
        }
    }
    const auto isChunked = [](std::string_view coding) {
        return boost::beast::iequals(
            boost::beast::string_view(coding.data(), coding.size()), "chunked");
    };
    const auto chunked = std::count_if(codings.begin(), codings.end(), isChunked);
    if (chunked > 1 || (chunked == 1 && !isChunked(codings.back()))) {
        return TTransferCoding::tcMalformed;
    }
    if (codings.size() == 1 && chunked == 1 && values.size() == 1) {
        const std::string_view whole = TrimSpacesAndTabs(values.front());
        if (isChunked(whole)) {
            return TTransferCoding::tcChunked;
        }
    }
    return TTransferCoding::tcNotImplemented;
}

} // namespace quillor
