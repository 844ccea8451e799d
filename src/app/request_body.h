#pragma once
// The body of a request as one string, read without the extra pass of Beast's string body: a
// SIGNSTRING or SIGNFILEARRAY body can be a gigabyte, and Beast's body zero-fills every piece
// before copying it in. (Transparent huge pages for such buffers were tried: on a machine whose
// memory other processes churn, fresh huge pages cost compaction, several times the faults saved.)

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <string>

namespace quillor {

struct TRequestBody {
    using value_type = std::string;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body)
            : m_body(body)
        {
        }

        void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec)
        {
            ec = {};
            if (!length) {
                return;
            }
            if (*length > m_body.max_size()) {
                ec = boost::beast::http::error::buffer_overflow;
                return;
            }
            // The parser has checked the length against the body limit already.
            m_body.reserve(static_cast<std::size_t>(*length));
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec)
        {
            ec = {};
            std::size_t taken = 0;
            for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
                if (buffer.size() > m_body.max_size() - m_body.size()) {
                    ec = boost::beast::http::error::buffer_overflow;
                    return taken;
                }
                m_body.append(static_cast<const char*>(buffer.data()), buffer.size());
                taken += buffer.size();
            }
            return taken;
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& m_body;
    };
};

} // namespace quillor
