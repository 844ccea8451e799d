#include "app/http_server.h"

#include "app/answer_head.h"
#include "app/request_body.h"
#include "app/request_guard.h"
#include "common/files.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <time.h>
#include <unordered_map>

namespace quillor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Every connection runs on a strand of its loop. Naming that executor type (instead of Asio's
// type-erased default) spares each operation the erased executor's copies and look-ups.
using ConnectionExecutor = asio::strand<asio::io_context::executor_type>;
using ConnectionSocket = tcp::socket::rebind_executor<ConnectionExecutor>::other;
using ConnectionStream = beast::basic_stream<tcp, ConnectionExecutor>;

namespace {

// ---- TLS context -----------------------------------------------------------------------------

template <auto Free> struct Deleter {
    template <typename T> void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;

// The OpenSSL error queue as text (emptied).
std::string openSslReason()
{
    std::string reason;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!reason.empty()) {
            reason += "; ";
        }
        reason += buffer;
    }
    return reason.empty() ? "unknown error" : reason;
}

std::string readFile(const std::filesystem::path& path, const std::string& what)
{
    // Through a close-on-exec descriptor: a program started meanwhile inherits nothing.
    auto content = ReadWholeFile(path);
    if (!content) {
        throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
    }
    return std::move(*content);
}

// A certificate in PEM or DER.
X509Ptr loadCertificate(const std::filesystem::path& path, const std::string& what)
{
    const std::string bytes = readFile(path, what);
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        ERR_clear_error();
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        cert.reset(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
    }
    if (!cert) {
        throw std::runtime_error(what + " " + path.string() + ": " + openSslReason());
    }
    return cert;
}

std::shared_ptr<ssl::context> makeTlsContext(const TTlsFiles& files)
{
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    // TLS 1.2 and 1.3 only, forward-secret AEAD suites; no client certificate is asked for.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20") != 1) {
        throw std::runtime_error("TLS cipher list: " + openSslReason());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

    X509Ptr cert = loadCertificate(files.Certificate, "Could not load certificate");
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) {
        throw std::runtime_error(
            "Could not load certificate " + files.Certificate.string() + ": " + openSslReason());
    }
    X509Ptr chain = loadCertificate(files.Chain, "Could not load root certificate");
    if (X509_cmp(chain.get(), cert.get()) != 0 && SSL_CTX_add1_chain_cert(ctx, chain.get()) != 1) {
        throw std::runtime_error(
            "Could not load root certificate " + files.Chain.string() + ": " + openSslReason());
    }
    const std::string keyBytes = readFile(files.Key, "Could not load key");
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(keyBytes.data(), static_cast<int>(keyBytes.size())));
    // An empty passphrase callback: an encrypted key fails instead of prompting on a terminal.
    PKeyPtr key(PEM_read_bio_PrivateKey(
        bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
        throw std::runtime_error(
            "Could not load key " + files.Key.string() + ": " + openSslReason());
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        throw std::runtime_error("Key " + files.Key.string() + " does not match certificate "
            + files.Certificate.string() + ": " + openSslReason());
    }
    return context;
}

} // namespace

// ---- Helpers ---------------------------------------------------------------------------------

std::string percentDecode(std::string_view text)
{
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0
            && hex(text[i + 2]) >= 0) {
            result += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            result += text[i];
        }
    }
    return result;
}

std::pair<std::string, std::string> splitTarget(std::string_view target)
{
    const auto q = target.find('?');
    if (q == std::string_view::npos) {
        return {percentDecode(target), {}};
    }
    return {percentDecode(target.substr(0, q)), std::string(target.substr(q + 1))};
}

bool isFormUrlEncoded(std::string_view contentType)
{
    std::string_view media = contentType.substr(0, contentType.find(';'));
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) {
        media.remove_prefix(1);
    }
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) {
        media.remove_suffix(1);
    }
    return beast::iequals(
        beast::string_view(media.data(), media.size()), "application/x-www-form-urlencoded");
}

// ---- Server ----------------------------------------------------------------------------------

struct THttpServer::Impl {
    TServerOptions options;
    THttpHandler handler;

    std::atomic<bool> active {false};
    std::atomic<bool> stopping {false};

    std::mutex tlsMutex;
    std::shared_ptr<ssl::context> tls;

    // Every open connection: how to tell it that the server stops.
    std::mutex sessionsMutex;
    std::condition_variable sessionsEnded;
    std::unordered_map<std::uint64_t, std::function<void()>> sessions;
    std::uint64_t nextSessionId = 0;
    std::atomic<std::size_t> liveConnections {0};

    // One event loop per core, each normally run by a single thread that also runs the handlers
    // inline: loops share no lock and no thread wakes another to hand over a completion. A
    // connection stays on the loop it was given.
    struct Loop {
        asio::io_context ioc;
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
        std::atomic<std::size_t> running {0}; // threads running this loop
        std::atomic<std::size_t> inHandler {0}; // of them, inside a handler
        std::atomic<std::uint64_t> handled {0}; // handlers finished, to see progress
        // When the supervisor last found every thread of the loop waiting inside a handler.
        std::atomic<std::chrono::steady_clock::time_point> lastStall {};
    };
    struct Worker {
        std::thread thread;
        Loop* loop = nullptr;
        clockid_t clock = CLOCK_THREAD_CPUTIME_ID; // the thread's CPU-time clock
        std::atomic<bool> done {false};
    };
    std::mutex workersMutex;
    std::list<Worker> workers;
    std::size_t threads = 0; // under workersMutex
    std::condition_variable loopBusy;
    // Set while the supervisor waits for a stuck loop: only then does a handler have to wake it
    // (otherwise it is already looking, and every request would take workersMutex).
    std::atomic<bool> supervisorWaiting {false};
    std::thread supervisor;
    bool supervising = false; // under workersMutex
    std::atomic<std::size_t> nextLoop {0};

    // Declared last so that they go first: pending handlers still hold sessions, which report to
    // the members above when they end.
    std::vector<std::unique_ptr<Loop>> loops;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;

    ~Impl()
    {
        acceptors.clear();
        for (auto& loop : loops) {
            loop->work.reset();
        }
    }

    std::shared_ptr<ssl::context> currentTls()
    {
        std::lock_guard lock(tlsMutex);
        return tls;
    }

    void accept(tcp::acceptor& acceptor);
    void startSession(ConnectionSocket socket, std::uint16_t port, Loop& loop);

    std::uint64_t addSession(std::function<void()> stop)
    {
        std::lock_guard lock(sessionsMutex);
        const std::uint64_t id = nextSessionId++;
        sessions.emplace(id, std::move(stop));
        return id;
    }
    void removeSession(std::uint64_t id)
    {
        {
            std::lock_guard lock(sessionsMutex);
            sessions.erase(id);
            --liveConnections;
        }
        sessionsEnded.notify_all();
    }

    // A handler may block (the locks, the main thread, a peer). When every thread of a loop is
    // inside one, none has finished for a moment and they are waiting rather than computing, the
    // supervisor gives that loop one more thread, so that its other connections are still read and
    // answered; an extra thread ends once the loop has not stalled for a while. Quick or
    // busy handlers never start one: on a loaded machine threads that only wait for a core would
    // otherwise look blocked, and more threads would only take turns on the same cores.
    void enterHandler(Loop& loop)
    {
        // Sequentially consistent with the supervisor's side: it raises the flag before it looks
        // at inHandler, this side counts itself in before it looks at the flag.
        if (loop.inHandler.fetch_add(1) + 1 >= loop.running.load() && supervisorWaiting.load()) {
            std::lock_guard lock(workersMutex);
            loopBusy.notify_one();
        }
    }
    static void leaveHandler(Loop& loop)
    {
        loop.handled.fetch_add(1, std::memory_order_relaxed);
        loop.inHandler.fetch_sub(1);
    }

    // CPU time the loop's threads have used so far (under workersMutex).
    std::chrono::nanoseconds cpuTime(const Loop& loop) const
    {
        std::chrono::nanoseconds total {0};
        for (const Worker& worker : workers) {
            timespec used {};
            if (worker.loop == &loop && !worker.done && clock_gettime(worker.clock, &used) == 0) {
                total += std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
            }
        }
        return total;
    }

    void supervise()
    {
        static constexpr auto kPatience = std::chrono::milliseconds(20);
        const std::size_t cap = loops.size() + options.MaxConnections;
        const auto stuck = [](const Loop& loop) { return loop.inHandler >= loop.running; };
        std::vector<std::uint64_t> before(loops.size());
        std::vector<std::chrono::nanoseconds> cpuBefore(loops.size());
        std::unique_lock lock(workersMutex);
        while (supervising) {
            supervisorWaiting = true;
            loopBusy.wait(lock, [&] {
                return !supervising || std::any_of(loops.begin(), loops.end(), [&](const auto& l) {
                    return stuck(*l);
                });
            });
            supervisorWaiting = false;
            for (std::size_t i = 0; i < loops.size(); ++i) {
                before[i] = loops[i]->handled;
                cpuBefore[i] = cpuTime(*loops[i]);
            }
            lock.unlock();
            std::this_thread::sleep_for(kPatience);
            lock.lock();
            for (std::size_t i = 0; i < loops.size() && supervising; ++i) {
                Loop& loop = *loops[i];
                const bool waiting = cpuTime(loop) - cpuBefore[i] < kPatience / 4;
                if (!stuck(loop) || loop.handled != before[i] || !waiting) {
                    continue;
                }
                loop.lastStall = std::chrono::steady_clock::now();
                if (options.MaxConnections == 0 || threads < cap) {
                    startWorker(loop, false);
                }
            }
        }
    }

    void startWorker(Loop& loop, bool permanent) // under workersMutex
    {
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        ++threads;
        ++loop.running;
        Worker& worker = workers.emplace_back();
        worker.loop = &loop;
        worker.thread = std::thread([this, &loop, &worker, permanent] {
            if (permanent) {
                loop.ioc.run();
                return;
            }
            // Ends when the loop has not stalled for a while and another of its threads is free
            // (this one is not in a handler here, so that is when fewer than the others are).
            static constexpr auto kCalm = std::chrono::seconds(1);
            while (!loop.ioc.stopped()) {
                loop.ioc.run_one_for(kCalm);
                if (std::chrono::steady_clock::now() - loop.lastStall.load() < kCalm
                    || loop.inHandler + 1 >= loop.running) {
                    continue;
                }
                std::lock_guard lock(workersMutex);
                if (loop.running > loop.inHandler + 1) {
                    --loop.running;
                    --threads;
                    break;
                }
            }
            worker.done = true;
        });
        if (pthread_getcpuclockid(worker.thread.native_handle(), &worker.clock) != 0) {
            worker.clock = CLOCK_THREAD_CPUTIME_ID; // the reader's own: the loop counts as waiting
        }
    }

    struct HandlerScope {
        Loop& loop;
        HandlerScope(Impl& server, Loop& l)
            : loop(l)
        {
            server.enterHandler(loop);
        }
        ~HandlerScope() { leaveHandler(loop); }
        HandlerScope(const HandlerScope&) = delete;
        HandlerScope& operator=(const HandlerScope&) = delete;
    };
};

namespace {

// Room for one read of a request body.
constexpr std::size_t kBodyReadSize = 256 * 1024;

template <typename Derived> class Session {
public:
    Session(THttpServer::Impl& server, THttpServer::Impl::Loop& loop, std::uint16_t port, bool tls)
        : m_server(server)
        , m_loop(loop)
        , m_port(port)
        , m_tls(tls)
    {
    }
    ~Session()
    {
        if (m_id) {
            m_server.removeSession(*m_id);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void setId(std::uint64_t id) { m_id = id; }

    // Called (on the connection's strand) when the server stops: an idle connection closes now, a
    // busy one after its answer.
    void serverStopping()
    {
        m_stopping = true;
        if (!m_busy) {
            beast::get_lowest_layer(derived().stream()).cancel();
        }
    }

protected:
    THttpServer::Impl& m_server;
    beast::flat_buffer m_buffer;

    Derived& derived() { return static_cast<Derived&>(*this); }

    void readRequest()
    {
        if (m_stopping || m_server.stopping) {
            derived().close();
            return;
        }
        m_parser.emplace();
        m_parser->get().body().DigestStringOf = &m_server.options.DigestStringOf;
        m_continueSent = false;
        m_parser->body_limit(m_server.options.BodyLimit);
        m_parser->header_limit(64 * 1024);
        m_busy = false;
        readSome();
    }

private:
    THttpServer::Impl::Loop& m_loop;
    std::optional<std::uint64_t> m_id;
    std::uint16_t m_port;
    bool m_tls;
    bool m_busy = false;
    bool m_stopping = false;
    bool m_continueSent = false;
    std::optional<http::request_parser<TRequestBody>> m_parser;
    TAnswerHead m_head; // reused: one answer at a time
    std::string m_answerBody;

    void readSome()
    {
        // Between requests a connection may stay silent for the idle time; inside one, only for
        // the read time-out.
        const bool inRequest = m_buffer.size() > 0 || m_parser->got_some();
        m_busy = inRequest;
        beast::get_lowest_layer(derived().stream())
            .expires_after(inRequest ? m_server.options.ReadTimeout : m_server.options.IdleTimeout);
        if (m_parser->is_header_done() && m_buffer.capacity() < kBodyReadSize) {
            // A read takes at most the buffer's free room, which after the header is about a
            // kilobyte: a large body would cost a system call (and a timer reset) per kilobyte.
            m_buffer.reserve(kBodyReadSize);
        }
        http::async_read_some(derived().stream(), m_buffer, *m_parser,
            [self = derived().shared_from_this()](
                beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec)
    {
        if (!ec && !m_parser->is_done()) {
            if (!m_continueSent && m_parser->is_header_done()
                && beast::iequals(m_parser->get()[http::field::expect], "100-continue")) {
                sendContinue();
                return;
            }
            readSome();
            return;
        }
        if (ec == http::error::body_limit) {
            answerError(http::status::payload_too_large);
            return;
        }
        if (ec == http::error::header_limit) {
            answerError(http::status::request_header_fields_too_large);
            return;
        }
        if (ec && ec.category() == http::make_error_code(http::error::bad_target).category()
            && ec != http::error::end_of_stream && ec != http::error::partial_message) {
            answerError(http::status::bad_request);
            return;
        }
        if (ec) {
            derived().close();
            return;
        }
        m_busy = true;
        const THttpServer::Impl::HandlerScope scope(m_server, m_loop);
        handle(m_parser->release());
    }

    // A client that asked with "Expect: 100-continue" (curl does for large bodies) waits for this
    // before it sends the body.
    void sendContinue()
    {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        m_continueSent = true;
        beast::get_lowest_layer(derived().stream()).expires_after(m_server.options.ReadTimeout);
        asio::async_write(derived().stream(), asio::buffer(kContinue.data(), kContinue.size()),
            [self = derived().shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) {
                    self->derived().close();
                    return;
                }
                self->readSome();
            });
    }

    void answerError(http::status status)
    {
        m_busy = true;
        m_head.Start(11, static_cast<unsigned>(status));
        m_head.Field("Server", m_server.options.ServerSoftware);
        m_head.Finish(0, false);
        write(false);
    }

    void handle(http::request<TRequestBody> request)
    {
        const std::string_view method(
            request.method_string().data(), request.method_string().size());
        unsigned status = 200;
        std::vector<std::pair<std::string, std::string>> fields;
        std::size_t contentLength = 0;
        const auto header = [&request](http::field field) -> std::optional<std::string_view> {
            const auto count = request.count(field);
            if (count == 0) {
                return std::nullopt;
            }
            if (count > 1) {
                return std::string_view(); // sent twice to confuse the check: never acceptable
            }
            const auto value = request[field];
            return std::string_view(value.data(), value.size());
        };
        const std::optional<std::string_view> origin = header(http::field::origin);
        const TGuardVerdict verdict = CheckRequestOrigin(
            m_server.options.AllowedOrigins, header(http::field::host), origin);
        if (!verdict.Allowed) {
            // Refused before any command runs: no body, no access-control headers.
            status = 403;
            if (m_server.options.OnRefused) {
                m_server.options.OnRefused(verdict.Reason);
            }
        } else if (method == "GET" || method == "HEAD" || method == "POST") {
            THttpRequest in;
            in.Method = std::string(method);
            const auto target = request.target();
            auto [document, query] = splitTarget(std::string_view(target.data(), target.size()));
            in.Document = std::move(document);
            const auto contentType = request[http::field::content_type];
            if (isFormUrlEncoded(std::string_view(contentType.data(), contentType.size()))) {
                in.ParamText = std::move(request.body().Bytes);
                if (!query.empty()) {
                    in.ParamText += '&';
                    in.ParamText += query;
                }
                if (auto& scan = request.body().Scan) {
                    try {
                        scan->Read(in.ParamText, true);
                        in.Scan = std::move(scan);
                    } catch (const std::exception&) {
                        // The request reads the text itself.
                    }
                }
            } else {
                in.ParamText = std::move(query);
            }
            request.body() = {};
            in.LocalPort = m_port;
            in.Tls = m_tls;
            THttpResponse out;
            try {
                m_server.handler(std::move(in), out);
            } catch (...) {
                out = THttpResponse {};
                out.Status = 500;
            }
            status = out.Status;
            fields = std::move(out.Headers);
            contentLength = out.Body.size();
            if (method != "HEAD") {
                m_answerBody = std::move(out.Body);
            }
        }
        const bool keepAlive = m_server.options.KeepAlive && request.keep_alive() && !m_stopping
            && !m_server.stopping;
        m_head.Start(request.version(), status);
        m_head.Field("Server", m_server.options.ServerSoftware);
        const bool echoOrigin = !m_server.options.AllowedOrigins.empty();
        for (const auto& [name, value] : fields) {
            if (echoOrigin && beast::iequals(name, "access-control-allow-origin")) {
                // Only a listed origin gets here: it is named instead of "*".
                m_head.Field(name, *origin);
                m_head.Field("Vary", "Origin");
                continue;
            }
            m_head.Field(name, value);
        }
        m_head.Finish(contentLength, keepAlive);
        write(keepAlive);
    }

    void write(bool keepAlive)
    {
        // A slow reader gets the read time-out plus a second per MiB of answer.
        const auto extra = std::chrono::seconds(m_answerBody.size() / (1024 * 1024));
        beast::get_lowest_layer(derived().stream())
            .expires_after(m_server.options.ReadTimeout + extra);
        const std::array<asio::const_buffer, 2> answer {
            asio::buffer(m_head.Text()), asio::buffer(m_answerBody)};
        asio::async_write(derived().stream(), answer,
            [self = derived().shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                self->m_answerBody = std::string();
                if (ec || !keepAlive) {
                    self->derived().close();
                    return;
                }
                self->readRequest();
            });
    }
};

class PlainSession final : public Session<PlainSession>,
                           public std::enable_shared_from_this<PlainSession> {
public:
    PlainSession(THttpServer::Impl& server, THttpServer::Impl::Loop& loop, ConnectionSocket socket,
        std::uint16_t port)
        : Session(server, loop, port, false)
        , m_stream(std::move(socket))
    {
    }
    ConnectionStream& stream() { return m_stream; }
    void run() { readRequest(); }
    void close()
    {
        beast::error_code ec;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        m_stream.socket().close(ec);
    }

private:
    ConnectionStream m_stream;
};

class TlsSession final : public Session<TlsSession>,
                         public std::enable_shared_from_this<TlsSession> {
public:
    TlsSession(THttpServer::Impl& server, THttpServer::Impl::Loop& loop, ConnectionSocket socket,
        std::uint16_t port, std::shared_ptr<ssl::context> context)
        : Session(server, loop, port, true)
        , m_context(std::move(context))
        , m_stream(std::move(socket), *m_context)
    {
    }
    beast::ssl_stream<ConnectionStream>& stream() { return m_stream; }
    void run()
    {
        beast::get_lowest_layer(m_stream).expires_after(m_server.options.ReadTimeout);
        m_stream.async_handshake(ssl::stream_base::server, m_buffer.data(),
            [self = shared_from_this()](beast::error_code ec, std::size_t used) {
                if (ec) {
                    beast::error_code ignored;
                    beast::get_lowest_layer(self->m_stream).socket().close(ignored);
                    return;
                }
                self->m_buffer.consume(used);
                self->readRequest();
            });
    }
    void close()
    {
        if (m_closing) {
            return;
        }
        m_closing = true;
        if (m_server.stopping) {
            // Shutting down: the peer's close_notify is not waited for.
            beast::error_code ignored;
            beast::get_lowest_layer(m_stream).socket().close(ignored);
            return;
        }
        beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(5));
        m_stream.async_shutdown([self = shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->m_stream).socket().close(ignored);
        });
    }

private:
    std::shared_ptr<ssl::context> m_context; // kept while the connection lives (TLS reload)
    beast::ssl_stream<ConnectionStream> m_stream;
    bool m_closing = false;
};

} // namespace

void THttpServer::Impl::accept(tcp::acceptor& acceptor)
{
    if (options.MaxConnections > 0 && liveConnections >= options.MaxConnections) {
        // At the limit: new connections wait in the listen queue; the served ones go on.
        auto timer
            = std::make_shared<asio::steady_timer>(loops[0]->ioc, std::chrono::milliseconds(20));
        timer->async_wait([this, &acceptor, timer](beast::error_code ec) {
            if (ec || stopping || !acceptor.is_open()) {
                return;
            }
            accept(acceptor);
        });
        return;
    }
    // Connections are dealt to the loops in turn, each on a strand of its own: its requests run
    // one after another, also when its loop has more than one thread.
    Loop& loop = *loops[nextLoop++ % loops.size()];
    acceptor.async_accept(asio::make_strand(loop.ioc),
        [this, &acceptor, &loop](beast::error_code ec, ConnectionSocket socket) {
            if (ec == asio::error::operation_aborted || stopping || !acceptor.is_open()) {
                return;
            }
            if (!ec) {
                beast::error_code endpointError;
                const std::uint16_t port = acceptor.local_endpoint(endpointError).port();
                startSession(std::move(socket), port, loop);
            }
            accept(acceptor);
        });
}

void THttpServer::Impl::startSession(ConnectionSocket socket, std::uint16_t port, Loop& loop)
{
    ++liveConnections;
    const auto start = [this](auto session) {
        std::weak_ptr weak = session;
        const auto executor = session->stream().get_executor();
        session->setId(addSession([weak, executor] {
            asio::post(executor, [weak] {
                if (auto s = weak.lock()) {
                    s->serverStopping();
                }
            });
        }));
        session->run();
    };
    if (port == options.DefaultPort) {
        start(std::make_shared<TlsSession>(*this, loop, std::move(socket), port, currentTls()));
    } else {
        start(std::make_shared<PlainSession>(*this, loop, std::move(socket), port));
    }
}

THttpServer::THttpServer(TServerOptions options, THttpHandler handler)
    : m_impl(std::make_shared<Impl>())
{
    m_impl->options = std::move(options);
    m_impl->handler = std::move(handler);
}

THttpServer::~THttpServer()
{
    Stop();
}

const TServerOptions& THttpServer::Options() const
{
    return m_impl->options;
}

bool THttpServer::Active() const
{
    return m_impl->active;
}

void THttpServer::Start(const TTlsFiles& tls)
{
    if (m_impl->active) {
        return;
    }
    auto context = makeTlsContext(tls);
    {
        std::lock_guard lock(m_impl->tlsMutex);
        m_impl->tls = std::move(context);
    }
    if (m_impl->loops.empty()) {
        const std::size_t count = std::max(2u, std::thread::hardware_concurrency());
        for (std::size_t i = 0; i < count; ++i) {
            m_impl->loops.push_back(std::make_unique<Impl::Loop>());
        }
    }
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    for (const std::uint16_t port : m_impl->options.Ports) {
        const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
        auto acceptor = std::make_unique<tcp::acceptor>(m_impl->loops[0]->ioc);
        beast::error_code ec;
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) {
            acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        }
        if (!ec) {
            acceptor->bind(endpoint, ec);
        }
        if (!ec) {
            acceptor->listen(asio::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            throw std::runtime_error(
                "Could not bind socket 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
        }
        acceptors.push_back(std::move(acceptor));
    }
    m_impl->stopping = false;
    m_impl->acceptors = std::move(acceptors);
    for (auto& loop : m_impl->loops) {
        loop->ioc.restart();
        loop->work.emplace(loop->ioc.get_executor());
    }
    for (auto& acceptor : m_impl->acceptors) {
        m_impl->accept(*acceptor);
    }
    {
        std::lock_guard lock(m_impl->workersMutex);
        for (auto& loop : m_impl->loops) {
            m_impl->startWorker(*loop, true);
        }
        m_impl->supervising = true;
    }
    m_impl->supervisor = std::thread([impl = m_impl.get()] { impl->supervise(); });
    m_impl->active = true;
}

void THttpServer::Stop()
{
    if (!m_impl->active.exchange(false)) {
        return;
    }
    Impl& impl = *m_impl;
    impl.stopping = true;
    asio::post(impl.loops[0]->ioc, [&impl] {
        for (auto& acceptor : impl.acceptors) {
            beast::error_code ignored;
            acceptor->close(ignored);
        }
    });
    // Idle connections close now; busy ones after their answer.
    std::unique_lock lock(impl.sessionsMutex);
    for (auto& [id, stop] : impl.sessions) {
        stop();
    }
    impl.sessionsEnded.wait(lock, [&impl] { return impl.liveConnections == 0; });
    lock.unlock();

    {
        std::lock_guard workersLock(impl.workersMutex);
        impl.supervising = false;
    }
    impl.loopBusy.notify_one();
    impl.supervisor.join();
    // The threads leave their loops once the closed acceptors' handlers have run.
    for (auto& loop : impl.loops) {
        loop->work.reset();
    }
    std::list<Impl::Worker> workers;
    {
        std::lock_guard workersLock(impl.workersMutex);
        workers.swap(impl.workers);
        impl.threads = 0;
        for (auto& loop : impl.loops) {
            loop->running = 0;
        }
    }
    for (auto& worker : workers) {
        worker.thread.join();
    }
    impl.acceptors.clear();
}

void THttpServer::ReloadTls(const TTlsFiles& tls)
{
    auto context = makeTlsContext(tls);
    std::lock_guard lock(m_impl->tlsMutex);
    m_impl->tls = std::move(context);
}

} // namespace quillor
