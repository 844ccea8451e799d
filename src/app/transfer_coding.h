#pragma once
// Whether a request's Transfer-Encoding can be read. The body reader knows one coding, chunked,
// alone; the parser would read anything else (a coding it does not know, chunked not last) as a
// body of no length, and the bytes sent as the body as the next request.

#include <string_view>
#include <vector>

namespace quillor {

enum class TTransferCoding {
    tcNone, // no Transfer-Encoding: the body is framed by Content-Length, or there is none
    tcChunked, // exactly "chunked"
    tcNotImplemented, // well formed, but a coding this server does not decode (501)
    tcMalformed, // not a list of codings, or chunked anywhere but once and last (400)
};

// values: every Transfer-Encoding field of the request, in order.
TTransferCoding ClassifyTransferCoding(const std::vector<std::string_view>& values);

} // namespace quillor
