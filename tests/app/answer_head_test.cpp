#include "app/answer_head.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <utility>
#include <vector>

using namespace quillor;
namespace http = boost::beast::http;

namespace {

using TFields = std::vector<std::pair<std::string, std::string>>;

// The head Beast's own serializer writes for the same answer: what clients have always been sent.
std::string BeastHead(unsigned version, unsigned status, const TFields& fields,
    std::size_t contentLength, bool keepAlive)
{
    http::response<http::string_body> response;
    response.version(version);
    response.result(status);
    for (const auto& [name, value] : fields) {
        response.insert(name, value);
    }
    response.set(http::field::content_length, std::to_string(contentLength));
    response.keep_alive(keepAlive);
    std::ostringstream out;
    out << response.base();
    return out.str();
}

} // namespace

TEST(AnswerHead, SameBytesAsBeastSerializer)
{
    const TFields fields = {{"Server", "Quillor"}, {"Content-Type", "text/html; charset=UTF-8"},
        {"Access-Control-Allow-Origin", "http://a.example"}, {"Vary", "Origin"}, {"x-own", ""}};
    TAnswerHead head; // reused, as a connection reuses it
    for (const unsigned version : {10u, 11u}) {
        for (const unsigned status : {200u, 400u, 403u, 404u, 413u, 431u, 500u, 299u}) {
            for (const bool keepAlive : {true, false}) {
                for (const std::size_t length : {std::size_t {0}, std::size_t {1234567890123}}) {
                    head.Start(version, status);
                    for (const auto& [name, value] : fields) {
                        head.Field(name, value);
                    }
                    head.Finish(length, keepAlive);
                    EXPECT_EQ(head.Text(), BeastHead(version, status, fields, length, keepAlive))
                        << version << " " << status << " " << keepAlive << " " << length;
                }
            }
        }
    }
}
