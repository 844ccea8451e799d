#pragma once
// A request value as it is quoted into an error text or a log line (an unknown IDCERT, a TIMESTAMP
// that is not a number). The error text goes to the answer, the log window, standard error and the
// daily file, so a value of megabytes is cut to a length a person reads, with a mark saying so. The
// answer is text/html: angle brackets are quoted as their look-alikes, so no quoted value can ever
// open a tag when a browser shows the answer. Values of a readable length without angle brackets
// (every identifier and time a page sends) are quoted byte for byte.

#include <string>
#include <string_view>

namespace quillor {

// Characters of a value that are quoted whole.
inline constexpr std::size_t kQuotedValueLength = 128;

std::string QuotedValue(std::string_view value);

} // namespace quillor
