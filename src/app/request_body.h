#pragma once
// The body of a request as one string, read without the extra pass of Beast's string body: a
// SIGNSTRING or SIGNFILEARRAY body can be a gigabyte, and Beast's body zero-fills every piece
// before copying it in. (Transparent huge pages for such buffers were tried: on a machine whose
// memory other processes churn, fresh huge pages cost compaction, several times the faults saved.)
// A large form body is also scanned piece by piece as it arrives (app/param_scan.h).
//
// Memory is taken as the bytes come, never for a length only announced: a body of known length
// first gets a megabyte, and the rest of its announced length once that megabyte has arrived.
// Growing in more steps was measured: each step is a fresh allocation whose pages fault in again,
// and faults cost more than the copies (doubling, or eightfold steps, took 1.8 to 2.4 times the CPU
// of a 64 MiB signature). A body of unknown length (chunked) doubles its room. When the machine
// cannot give the room, or the room would go beyond the request's share of the budget for bodies
// in flight (app/body_budget.h), the read fails with errc::not_enough_memory and nothing is thrown.

#include "app/body_budget.h"
#include "app/param_scan.h"
#include "app/url_target.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quillor {

// Form bodies from this size on are scanned as they arrive; smaller ones cost little to read again.
constexpr std::uint64_t kScanBodiesFrom = 1024 * 1024;
// The room a body of known length gets before its bytes have shown that they come.
constexpr std::size_t kFirstBodyRoom = 1024 * 1024;

struct TReceivedBody {
    std::string Bytes;
    // Set before the body is read: the parameter hashed as a large form body for the document
    // arrives (empty for none).
    const std::function<std::string_view(std::string_view document)>* DigestedParameter = nullptr;
    std::optional<TParamScan> Scan; // a large form body's
    // Set before the body is read: the share of the memory budget that its room must stay within
    // (none: no budget). A body of known length has its length covered before it is read.
    TBodyLease* Lease = nullptr;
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
            m_announced = static_cast<std::size_t>(*length);
            try {
                m_body.reserve(std::min(m_announced, kFirstBodyRoom));
                if (*length >= kScanBodiesFrom && m_header != nullptr) {
                    const auto type = (*m_header)[boost::beast::http::field::content_type];
                    if (IsFormUrlEncoded(std::string_view(type.data(), type.size()))) {
                        m_received.Scan.emplace(DigestedName());
                    }
                }
            } catch (const std::bad_alloc&) {
                ec = make_error_code(boost::system::errc::not_enough_memory);
            }
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec)
        {
            ec = {};
            std::size_t taken = 0;
            try {
                for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
                    if (buffer.size() > m_body.max_size() - m_body.size()) {
                        ec = boost::beast::http::error::buffer_overflow;
                        return taken;
                    }
                    MakeRoom(m_body.size() + buffer.size());
                    m_body.append(static_cast<const char*>(buffer.data()), buffer.size());
                    taken += buffer.size();
                }
            } catch (const std::bad_alloc&) {
                ec = make_error_code(boost::system::errc::not_enough_memory);
                return taken;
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
        std::size_t m_announced = 0; // 0: no length announced (chunked)

        void MakeRoom(std::size_t needed)
        {
            if (needed <= m_body.capacity()) {
                return;
            }
            // The first megabyte has arrived: the rest of the announced length at once.
            const std::size_t room
                = m_announced >= needed ? m_announced : std::max(needed, m_body.capacity() * 2);
            if (m_received.Lease != nullptr && !m_received.Lease->Cover(room)) {
                throw std::bad_alloc(); // beyond the budget: answered as memory not to be had
            }
            m_body.reserve(room);
        }

        std::string DigestedName() const
        {
            const auto* parameterOf = m_received.DigestedParameter;
            if (parameterOf == nullptr || !*parameterOf) {
                return {};
            }
            const auto target = m_header->target();
            return std::string(
                (*parameterOf)(SplitTarget(std::string_view(target.data(), target.size())).first));
        }
    };
};

} // namespace quillor
