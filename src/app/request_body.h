#pragma once
// The body of a request as one string, read without the extra pass of Beast's string body: a
// SIGNSTRING or SIGNFILEARRAY body can be a gigabyte, and Beast's body zero-fills every piece
// before copying it in. (Transparent huge pages for such buffers were tried: on a machine whose
// memory other processes churn, fresh huge pages cost compaction, several times the faults saved.)
// A large form body is also scanned piece by piece as it arrives (app/param_scan.h).

#include "app/http_server.h"
#include "app/param_scan.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quillor {

// Form bodies from this size on are scanned as they arrive; smaller ones cost little to read again.
constexpr std::uint64_t kScanBodiesFrom = 1024 * 1024;

struct TReceivedBody {
    std::string Bytes;
    // Set before the body is read: the documents whose STRING value is hashed as it arrives.
    const std::function<bool(std::string_view document)>* DigestStringOf = nullptr;
    std::optional<TParamScan> Scan; // a large form body's
};

struct TRequestBody {
    using value_type = TReceivedBody;

    static std::uint64_t size(const value_type& body) { return body.Bytes.size(); }

    class reader {
    public:
        // Constructed with the parser, before the header has arrived: the header is looked at
        // in init.
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>& header, value_type& body)
            : m_received(body)
            , m_body(body.Bytes)
        {
            if constexpr (isRequest && std::is_same_v<Fields, boost::beast::http::fields>) {
                m_header = &header;
            }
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
            if (*length >= kScanBodiesFrom && m_header != nullptr) {
                const auto type = (*m_header)[boost::beast::http::field::content_type];
                if (isFormUrlEncoded(std::string_view(type.data(), type.size()))) {
                    m_received.Scan.emplace(digestString());
                }
            }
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
            if (m_received.Scan) {
                try {
                    m_received.Scan->Read(m_body, false);
                } catch (const std::exception&) {
                    m_received.Scan.reset(); // the request reads the text itself
                }
            }
            return taken;
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& m_received;
        std::string& m_body;
        const boost::beast::http::request_header<>* m_header = nullptr;

        bool digestString() const
        {
            const auto* digestOf = m_received.DigestStringOf;
            const auto target = m_header->target();
            return digestOf != nullptr && *digestOf
                && (*digestOf)(splitTarget(std::string_view(target.data(), target.size())).first);
        }
    };
};

} // namespace quillor
