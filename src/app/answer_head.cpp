#include "app/answer_head.h"

#include <ostream> // Beast's status header needs it and does not include it

#include <boost/beast/http/status.hpp>

#include <charconv>

namespace quillor {

void TAnswerHead::Start(unsigned version, unsigned status)
{
    m_version = version;
    m_text.clear();
    m_text += "HTTP/";
    m_text += static_cast<char>('0' + version / 10 % 10);
    m_text += '.';
    m_text += static_cast<char>('0' + version % 10);
    m_text += ' ';
    const unsigned code = status % 1000;
    m_text += static_cast<char>('0' + code / 100);
    m_text += static_cast<char>('0' + code / 10 % 10);
    m_text += static_cast<char>('0' + code % 10);
    m_text += ' ';
    const auto reason
        = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    m_text.append(reason.data(), reason.size());
    m_text += "\r\n";
}

void TAnswerHead::Field(std::string_view name, std::string_view value)
{
    m_text += name;
    m_text += ": ";
    m_text += value;
    m_text += "\r\n";
}

void TAnswerHead::Finish(std::uint64_t contentLength, bool keepAlive)
{
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), contentLength).ptr;
    Field("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
    // HTTP/1.1 keeps a connection open unless told otherwise, HTTP/1.0 closes it unless told.
    if (m_version >= 11 && !keepAlive) {
        Field("Connection", "close");
    } else if (m_version < 11 && keepAlive) {
        Field("Connection", "keep-alive");
    }
    m_text += "\r\n";
}

} // namespace quillor
