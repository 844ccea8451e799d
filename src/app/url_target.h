#pragma once
// The parts of a request line and header the envelope reads: the path, the query, and whether the
// body is a form.

#include "app/http_message.h"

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

// What the envelope takes from a request: the method, the decoded document and the parameter text
// (a form body, then '&' and the query when there is one; otherwise the query alone). False when
// the body is not a form and so not part of the parameter text.
bool FillRequestEnvelope(std::string_view method, std::string_view target,
    std::string_view contentType, std::string body, THttpRequest& in);

} // namespace quillor
