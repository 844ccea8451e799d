#pragma once
// STRING goes to the signing side in the 8-bit code page. Characters the code page cannot hold
// become its replacement byte, as the exchange's back end converting the same way expects; the
// first of them is told in the log (a warning, once per request), so that a person or an operator
// sees why a signature covers other text than the page showed.

#include <string>
#include <string_view>

namespace quillor {

std::string DataInCodePage(std::string_view text, const std::string& requestId);

} // namespace quillor
