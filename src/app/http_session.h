#pragma once
// One connection, plain or TLS (THttpSession<TDerived>, with TPlainSession and TTlsSession giving
// the stream). Everything here runs on the connection's strand of its event loop and never waits:
//
//   read the header -> OnHeader -> read the body -> Dispatch -> (worker) -> Answer -> write -> ...
//
// OnHeader decides on the header alone, before any 100 Continue and before the body is read: Host
// and Origin (an unknown origin may wait there for the person's answer, which comes back from any
// thread by a post to the strand). Dispatch serves the methods the envelope does not and asks it,
// which answers at once or hands back the work that may wait; that work runs in the worker pool and
// its answer comes back to the strand. One request of a connection is in hand at a time, so answers
// keep the order of the requests.

#include "app/answer_head.h"
#include "app/log.h"
#include "app/origin_gate.h"
#include "app/request_body.h"
#include "app/request_guard.h"
#include "app/server_core.h"
#include "app/transfer_coding.h"
#include "app/url_target.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillor {

// Every connection runs on a strand of its loop. Naming that executor type (instead of Asio's
// type-erased default) spares each operation the erased executor's copies and look-ups.
using TConnectionExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
using TConnectionSocket = boost::asio::ip::tcp::socket::rebind_executor<TConnectionExecutor>::other;
using TConnectionStream = boost::beast::basic_stream<boost::asio::ip::tcp, TConnectionExecutor>;

// Room for one read of a request body.
constexpr std::size_t kBodyReadSize = 256 * 1024;
constexpr std::size_t kHeaderLimit = 64 * 1024;
// The first read of a request, which waits for the request to begin.
constexpr std::size_t kFirstRead = 4096;

template <typename TDerived> class THttpSession {
public:
    THttpSession(TServerCore& core, std::uint16_t port, bool tls)
        : m_core(core)
        , m_port(port)
        , m_tls(tls)
    {
    }
    ~THttpSession()
    {
        if (m_id) {
            m_core.Connections.Remove(*m_id);
        }
    }
    THttpSession(const THttpSession&) = delete;
    THttpSession& operator=(const THttpSession&) = delete;

    // Enters the register of connections, then starts on the strand.
    void Start()
    {
        std::weak_ptr<TDerived> weak = Derived().shared_from_this();
        const auto executor = Derived().Stream().get_executor();
        m_id = m_core.Connections.Add(
            [weak, executor, &core = m_core](bool force) {
                core.PostToLoop(executor, [weak, force] {
                    if (auto self = weak.lock()) {
                        self->OnServerStopping(force);
                    }
                });
            },
            m_idleSince,
            [weak, executor, &core = m_core] {
                core.PostToLoop(executor, [weak] {
                    if (auto self = weak.lock()) {
                        self->OnEvicted();
                    }
                });
            });
        boost::asio::post(
            executor, [self = Derived().shared_from_this()] { self->Derived().Run(); });
    }

    // The server stops: an idle connection closes now, a busy one after its answer; at the stop's
    // deadline (force) whatever it is doing.
    void OnServerStopping(bool force)
    {
        m_stopping = true;
        if (m_awaitingOrigin) {
            // No answer from the person will be waited for any more.
            OnOriginDecided(TOriginDecision::odUnavailable);
            return;
        }
        if (force) {
            m_closed = true;
            Derived().CloseNow();
        } else if (!m_busy) {
            boost::beast::get_lowest_layer(Derived().Stream()).cancel();
        }
    }

    // Room is needed for a new connection: this one closes unless a request has come meanwhile.
    void OnEvicted()
    {
        if (!m_busy && !m_closed) {
            m_closed = true;
            Derived().CloseNow();
        }
    }

protected:
    TServerCore& m_core;
    boost::beast::flat_buffer m_buffer;
    bool m_closed = false; // no more I/O on this connection

    TDerived& Derived() { return static_cast<TDerived&>(*this); }
    bool Stopping() const { return m_stopping || m_core.Stopping; }

    void ReadRequest()
    {
        if (Stopping() || m_closed) {
            Derived().Close();
            return;
        }
        m_parser.emplace();
        m_parser->get().body().DigestedParameter = &m_core.Options.DigestedParameter;
        m_bodyLease = TBodyLease(m_core.BodyBudget); // the last request's body has gone
        m_parser->get().body().Lease = &m_bodyLease;
        m_parser->body_limit(m_core.Options.BodyLimit);
        m_parser->header_limit(kHeaderLimit);
        m_bodyStart.reset();
        m_busy = m_buffer.size() > 0;
        if (m_busy) {
            ReadHeader(); // the next request has come with the last one
            return;
        }
        // Between requests a connection may stay silent for the idle time, and may be closed
        // meanwhile when the connection limit is reached.
        m_idleSince->store(
            std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count()));
        Lowest().expires_after(m_core.Options.IdleTimeout);
        Derived().Stream().async_read_some(m_buffer.prepare(kFirstRead),
            [self = Derived().shared_from_this()](boost::beast::error_code ec, std::size_t size) {
                self->m_buffer.commit(size);
                if (ec) {
                    self->OnReadError(ec);
                    return;
                }
                self->ReadHeader();
            });
    }

    // From its first byte on, the header has one deadline however its bytes trickle in.
    void ReadHeader()
    {
        Lowest().expires_after(m_core.Options.HeaderTimeout);
        boost::beast::http::async_read_header(Derived().Stream(), m_buffer, *m_parser,
            [self = Derived().shared_from_this()](
                boost::beast::error_code ec, std::size_t) { self->OnHeaderRead(ec); });
    }

private:
    using TParser = boost::beast::http::request_parser<TRequestBody>;

    std::optional<std::uint64_t> m_id;
    TConnections::TIdleMark m_idleSince = std::make_shared<std::atomic<std::int64_t>>(0);
    std::optional<std::chrono::steady_clock::time_point> m_bodyStart;
    TBodyLease m_bodyLease;
    std::uint64_t m_bodyReceived = 0; // bytes of the body (and its framing) so far
    std::uint16_t m_port;
    bool m_tls;
    bool m_busy = false; // a request is in hand (being read, worked on or answered)
    bool m_stopping = false;
    // Held while the person is asked about the request's origin: nothing else holds the session
    // then (no read or write is pending), and the gate holds only a weak reference.
    bool m_awaitingOrigin = false;
    std::shared_ptr<TDerived> m_holdWhileAsked;
    std::optional<TParser> m_parser;
    TAnswerHead m_head; // reused: one answer at a time
    std::string m_answerBody;

    TConnectionStream& Lowest() { return boost::beast::get_lowest_layer(Derived().Stream()); }

    void OnHeaderRead(boost::beast::error_code ec)
    {
        if (ec) {
            OnReadError(ec);
            return;
        }
        m_busy = true;
        m_idleSince->store(0);
        if (const auto refusal = FramingRefusal()) {
            AnswerError(*refusal);
            return;
        }
        OnHeader();
    }

    // A body this listener cannot frame is refused before any of it is read.
    std::optional<boost::beast::http::status> FramingRefusal() const
    {
        namespace http = boost::beast::http;
        const auto& header = m_parser->get();
        std::vector<std::string_view> values;
        for (auto [it, end] = header.equal_range(http::field::transfer_encoding); it != end; ++it) {
            values.emplace_back(it->value().data(), it->value().size());
        }
        switch (ClassifyTransferCoding(values)) {
        case TTransferCoding::tcNone:
        case TTransferCoding::tcChunked:
            return std::nullopt;
        case TTransferCoding::tcNotImplemented:
            return http::status::not_implemented;
        case TTransferCoding::tcMalformed:
            break;
        }
        return http::status::bad_request;
    }

    // The header is complete and no byte of the body has been taken yet. A decision that needs
    // only the header belongs here; one that must wait (for the person, say) posts its outcome to
    // the strand and calls ReadBody or AnswerError from there.
    void OnHeader()
    {
        namespace http = boost::beast::http;
        const auto& header = m_parser->get();
        if (const TGuardVerdict host
            = CheckRequestHost(m_core.Options.AllowedHosts, SingleField(header, http::field::host));
            !host.Allowed) {
            Refuse(host.Reason);
            return;
        }
        const std::optional<std::string_view> origin = SingleField(header, http::field::origin);
        if (!origin) {
            AfterHeaderChecks(); // a local program: pages always send their origin
            return;
        }
        std::optional<TOriginDecision> decision = TOriginDecision::odDeny;
        if (m_core.Options.Origins) {
            std::weak_ptr<TDerived> weak = Derived().shared_from_this();
            decision = m_core.Options.Origins->Decide(*origin,
                [weak, core = m_core.shared_from_this(), executor = Lowest().get_executor()](
                    TOriginDecision answer) {
                    core->PostToLoop(executor, [weak, answer] {
                        if (auto self = weak.lock(); self && self->m_awaitingOrigin) {
                            self->OnOriginDecided(answer);
                        }
                    });
                });
        }
        if (!decision) {
            // Held without a time-out: no read is pending, so none runs out; a stop answers 503.
            m_awaitingOrigin = true;
            m_holdWhileAsked = Derived().shared_from_this();
            return;
        }
        OnOriginDecided(*decision);
    }

    void OnOriginDecided(TOriginDecision decision)
    {
        namespace http = boost::beast::http;
        const auto holder = std::move(m_holdWhileAsked); // the session lives to the end here
        m_awaitingOrigin = false;
        if (m_closed) {
            return;
        }
        switch (decision) {
        case TOriginDecision::odAllow:
            AfterHeaderChecks();
            return;
        case TOriginDecision::odDeny: {
            const auto origin = m_parser->get()[http::field::origin];
            Refuse("запрос отклонён: источник не разрешён "
                + SanitizeUtf8(std::string_view(origin.data(), origin.size()).substr(0, 100)));
            return;
        }
        case TOriginDecision::odUnavailable:
            AnswerError(http::status::service_unavailable);
            return;
        }
    }

    // Refused on the header: no body is read, no access-control headers, the connection closes.
    void Refuse(const std::string& reason)
    {
        const TLogWithoutWaiting noWaiting; // this is a loop thread
        if (m_core.Options.OnRefused) {
            m_core.Options.OnRefused(reason);
        }
        AnswerError(boost::beast::http::status::forbidden);
    }

    void AfterHeaderChecks()
    {
        namespace http = boost::beast::http;
        // A body of known length has its memory counted before any of it is read (and only for a
        // request let in: one held or refused takes nothing); a chunked one as it grows.
        const auto length = m_parser->content_length();
        if (length && !m_bodyLease.Cover(*length)) {
            AnswerError(http::status::service_unavailable);
            return;
        }
        if (m_parser->is_done()) {
            Dispatch(m_parser->release());
            return;
        }
        // A client that asked with "Expect: 100-continue" (curl does for large bodies) waits for
        // this before it sends the body.
        if (boost::beast::iequals(m_parser->get()[http::field::expect], "100-continue")) {
            SendContinue();
            return;
        }
        ReadBody();
    }

    void SendContinue()
    {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        Lowest().expires_after(m_core.Options.ReadTimeout);
        boost::asio::async_write(Derived().Stream(),
            boost::asio::buffer(kContinue.data(), kContinue.size()),
            [self = Derived().shared_from_this()](boost::beast::error_code ec, std::size_t) {
                if (ec) {
                    self->Derived().Close();
                    return;
                }
                self->ReadBody();
            });
    }

    void ReadBody()
    {
        Lowest().expires_at(BodyReadDeadline());
        if (m_buffer.capacity() < kBodyReadSize) {
            // A read takes at most the buffer's free room, which after the header is about a
            // kilobyte: a large body would cost a system call (and a timer reset) per kilobyte.
            m_buffer.reserve(kBodyReadSize);
        }
        boost::beast::http::async_read_some(Derived().Stream(), m_buffer, *m_parser,
            [self = Derived().shared_from_this()](boost::beast::error_code ec, std::size_t size) {
                self->m_bodyReceived += size;
                self->OnBodyRead(ec);
            });
    }

    // The read time-out, or sooner the moment when the body, if nothing more came, would have
    // arrived slower than the minimum rate: a client that trickles a body cannot hold the
    // connection (and the body's memory) for long.
    std::chrono::steady_clock::time_point BodyReadDeadline()
    {
        using namespace std::chrono;
        const auto now = steady_clock::now();
        if (!m_bodyStart) {
            m_bodyStart = now;
            m_bodyReceived = 0;
        }
        const auto timeout = now + m_core.Options.ReadTimeout;
        const std::uint64_t rate = m_core.Options.MinBodyRate;
        if (rate == 0) {
            return timeout;
        }
        const auto earned = duration_cast<steady_clock::duration>(
            duration<double>(static_cast<double>(m_bodyReceived) / static_cast<double>(rate)));
        return std::min(timeout, *m_bodyStart + m_core.Options.BodyRateGrace + earned);
    }

    void OnBodyRead(boost::beast::error_code ec)
    {
        if (ec) {
            OnReadError(ec);
            return;
        }
        if (!m_parser->is_done()) {
            ReadBody();
            return;
        }
        Dispatch(m_parser->release());
    }

    void OnReadError(boost::beast::error_code ec)
    {
        namespace http = boost::beast::http;
        if (ec == http::error::body_limit) {
            AnswerError(http::status::payload_too_large);
        } else if (ec == http::error::header_limit) {
            AnswerError(http::status::request_header_fields_too_large);
        } else if (ec == boost::system::errc::not_enough_memory) {
            // The body did not fit in the memory to be had: the client may try again later.
            AnswerError(http::status::service_unavailable);
        } else if (ec.category() == http::make_error_code(http::error::bad_target).category()
            && ec != http::error::end_of_stream && ec != http::error::partial_message) {
            AnswerError(http::status::bad_request);
        } else {
            Derived().Close();
        }
    }

    // An answer of the listener's own, after which the connection closes.
    void AnswerError(boost::beast::http::status status)
    {
        m_busy = true;
        m_head.Start(11, static_cast<unsigned>(status));
        m_head.Field("Server", m_core.Options.ServerSoftware);
        m_head.Finish(0, false);
        m_answerBody.clear();
        Write(false);
    }

    struct TAnswerFrame {
        unsigned Version = 11;
        bool KeepAlive = false;
        bool Head = false; // HEAD: the length of the body, not the body
        std::optional<std::string> Origin; // echoed: only an admitted origin gets to an answer
        std::uint64_t LogLine = 0; // the last log line of the request handed over without waiting
    };

    static std::optional<std::string_view> SingleField(
        const boost::beast::http::request_header<>& request, boost::beast::http::field field)
    {
        const auto count = request.count(field);
        if (count == 0) {
            return std::nullopt;
        }
        if (count > 1) {
            return std::string_view(); // sent twice to confuse the check: never acceptable
        }
        const auto value = request[field];
        return std::string_view(value.data(), value.size());
    }

    void Dispatch(boost::beast::http::request<TRequestBody> request)
    {
        namespace http = boost::beast::http;
        const TLogWithoutWaiting noWaiting; // this is a loop thread
        const std::string_view method(
            request.method_string().data(), request.method_string().size());
        TAnswerFrame frame;
        frame.Version = request.version();
        frame.KeepAlive = m_core.Options.KeepAlive && request.keep_alive();
        frame.Head = method == "HEAD";
        const std::optional<std::string_view> origin = SingleField(request, http::field::origin);
        if (origin) {
            frame.Origin = std::string(*origin);
        }
        THttpResponse response;
        if (method != "GET" && method != "HEAD" && method != "POST") {
            frame.LogLine = LastLineHandedHere();
            Answer(std::move(frame), std::move(response)); // 200, empty, no headers
            return;
        }
        THttpWork work;
        try {
            work = m_core.Handler(ToEnvelope(std::move(request)), response);
        } catch (...) {
            response = THttpResponse {};
            response.Status = 500;
        }
        frame.LogLine = LastLineHandedHere();
        if (!work) {
            Answer(std::move(frame), std::move(response));
            return;
        }
        RunOnWorker(std::move(frame), std::move(response), std::move(work));
    }

    THttpRequest ToEnvelope(boost::beast::http::request<TRequestBody>&& request)
    {
        namespace http = boost::beast::http;
        THttpRequest in;
        const auto method = request.method_string();
        const auto target = request.target();
        const auto contentType = request[http::field::content_type];
        if (FillRequestEnvelope(std::string_view(method.data(), method.size()),
                std::string_view(target.data(), target.size()),
                std::string_view(contentType.data(), contentType.size()),
                std::move(request.body().Bytes), in)) {
            if (auto& scan = request.body().Scan) {
                try {
                    scan->Read(in.ParamText, true);
                    in.Scan = std::move(scan);
                } catch (const std::exception&) {
                    // The request reads the text itself.
                }
            }
        }
        request.body() = {};
        in.LocalPort = m_port;
        in.Tls = m_tls;
        return in;
    }

    void RunOnWorker(TAnswerFrame frame, THttpResponse response, THttpWork work)
    {
        auto job = [core = m_core.shared_from_this(), self = Derived().shared_from_this(),
                       frame = std::move(frame), response = std::move(response),
                       work = std::move(work)]() mutable {
            {
                // The work's lines go to the main thread without waiting for it (the answer waits
                // for them instead, usually written by then): a worker that waited for each line
                // would give its core away twice a line.
                const TLogWithoutWaiting noWaiting;
                try {
                    work(response);
                } catch (...) {
                    response = THttpResponse {};
                    response.Status = 500;
                }
                work = THttpWork(); // the request goes now, not with the answer
            }
            frame.LogLine = std::max(frame.LogLine, LastLineHandedHere());
            const auto line = frame.LogLine;
            // Straight from here to the strand when the lines are out, else from the main thread
            // right after them: the loop is woken once either way.
            WhenLogWritten(line,
                [core = std::move(core), self = std::move(self), frame = std::move(frame),
                    response = std::move(response)]() mutable {
                    const auto executor = self->Derived().Stream().get_executor();
                    core->PostToLoop(executor,
                        [self, frame = std::move(frame), response = std::move(response)]() mutable {
                            self->Answer(std::move(frame), std::move(response));
                        });
                });
        };
        if (!m_core.Pool.Post(std::move(job))) {
            AnswerError(boost::beast::http::status::service_unavailable); // stopping
        }
    }

    // Writes the answer once every log line of the request has been written: a client that has
    // its answer finds the request's lines in the log.
    void Answer(TAnswerFrame frame, THttpResponse response)
    {
        if (m_closed) {
            return;
        }
        // Only this request's lines: the loop thread may since have handed over another's.
        const auto line = frame.LogLine;
        if (!LogWrittenUpTo(line)) {
            WhenLogWritten(line,
                [self = Derived().shared_from_this(), core = m_core.shared_from_this(),
                    executor = Derived().Stream().get_executor(), frame = std::move(frame),
                    response = std::move(response)]() mutable {
                    core->PostToLoop(executor,
                        [self, frame = std::move(frame), response = std::move(response)]() mutable {
                            self->WriteAnswer(std::move(frame), std::move(response));
                        });
                });
            return;
        }
        WriteAnswer(std::move(frame), std::move(response));
    }

    void WriteAnswer(TAnswerFrame frame, THttpResponse response)
    {
        if (m_closed) {
            return;
        }
        const bool keepAlive = frame.KeepAlive && !Stopping();
        m_head.Start(frame.Version, response.Status);
        m_head.Field("Server", m_core.Options.ServerSoftware);
        const bool echoOrigin
            = frame.Origin && !(m_core.Options.Origins && m_core.Options.Origins->AnyOrigin());
        for (const auto& [name, value] : response.Headers) {
            if (echoOrigin && boost::beast::iequals(name, "access-control-allow-origin")) {
                // Only an admitted origin gets here: it is named instead of "*".
                m_head.Field(name, *frame.Origin);
                m_head.Field("Vary", "Origin");
                continue;
            }
            m_head.Field(name, value);
        }
        m_head.Finish(response.Body.size(), keepAlive);
        if (frame.Head) {
            m_answerBody.clear();
        } else {
            m_answerBody = std::move(response.Body);
        }
        Write(keepAlive);
    }

    void Write(bool keepAlive)
    {
        // A slow reader gets the read time-out plus a second per MiB of answer.
        const auto extra = std::chrono::seconds(m_answerBody.size() / (1024 * 1024));
        Lowest().expires_after(m_core.Options.ReadTimeout + extra);
        const std::array<boost::asio::const_buffer, 2> answer {
            boost::asio::buffer(m_head.Text()), boost::asio::buffer(m_answerBody)};
        boost::asio::async_write(Derived().Stream(), answer,
            [self = Derived().shared_from_this(), keepAlive](
                boost::beast::error_code ec, std::size_t) {
                self->m_answerBody = std::string();
                if (ec || !keepAlive) {
                    self->Derived().Close();
                    return;
                }
                self->ReadRequest();
            });
    }
};

} // namespace quillor
