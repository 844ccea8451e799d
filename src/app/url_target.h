#pragma once
// The parts of a request line and header the envelope reads: the path, the query, and whether the
// body is a form.

#include <string>
#include <string_view>
#include <utility>

namespace quillor {

// %XX sequences decoded; a "%" without two hex digits after it stays as it is.
std::string PercentDecode(std::string_view text);
// The percent-decoded path of a request target (without the query), and the query as sent.
std::pair<std::string, std::string> SplitTarget(std::string_view target);
// True when the content type's media type is application/x-www-form-urlencoded (any case, any
// parameters).
bool IsFormUrlEncoded(std::string_view contentType);

} // namespace quillor
