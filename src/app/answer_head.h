#pragma once
// The head of an answer in the bytes the listener sends: the status line, the fields in the order
// given, the blank line. Written straight into one reused buffer: a generic message object costs
// an allocation per field and a buffer sequence walked piece by piece, for a head of 400 bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillor {

class TAnswerHead {
public:
    // Starts a new head (the buffer's room is kept). version is 10 for HTTP/1.0, 11 for HTTP/1.1.
    void Start(unsigned version, unsigned status);
    void Field(std::string_view name, std::string_view value);
    // Content-Length, then Connection where the version does not imply what keepAlive says.
    void Finish(std::uint64_t contentLength, bool keepAlive);

    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
    unsigned m_version = 11;
};

} // namespace quillor
