#pragma once
// The loopback listener: Boost.Beast over Asio with OpenSSL. Connections are served by a pool of
// threads, each connection on a strand of its own (its requests in order, different connections in
// parallel); a handler that blocks never holds up another connection, since the pool grows while
// every thread is inside a handler. TLS is decided by the listening port (TLS exactly on the
// default port). Only GET, HEAD and POST reach the handler; any other method gets 200 with an empty
// body.

#include "app/param_scan.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillor {

struct THttpRequest {
    std::string Method; // as sent, case kept
    std::string Document; // the path, percent-decoded, without the query
    std::string ParamText; // form body (bytes) + "&" + query, or the query alone
    std::optional<TParamScan> Scan; // of the whole ParamText, for a large form body
    std::uint16_t LocalPort = 0; // the listening port that accepted the connection
    bool Tls = false;
};

struct THttpResponse {
    unsigned Status = 200;
    std::string Body; // sent as it is (UTF-8)
    std::vector<std::pair<std::string, std::string>> Headers; // written in this order, verbatim
};

// Runs on one of the server's threads, on the connection's strand; may block; must not throw.
// The request is the handler's to take apart (a body of a gigabyte is better not copied).
using THttpHandler = std::function<void(THttpRequest&&, THttpResponse&)>;

struct TTlsFiles {
    std::filesystem::path Certificate; // hostcert.cer (PEM or DER)
    std::filesystem::path Chain; // hostcertinter.cer (PEM or DER)
    std::filesystem::path Key; // hostkey.pem (PEM, unencrypted)
};

struct TServerOptions {
    std::vector<std::uint16_t> Ports; // bound on 127.0.0.1
    std::uint16_t DefaultPort = 7756; // the TLS port
    std::string ServerSoftware; // the Server header
    bool KeepAlive = true;
    std::chrono::seconds ReadTimeout {30}; // silence allowed inside a request or while writing
    std::chrono::seconds IdleTimeout {120}; // silence allowed between requests
    // Larger bodies get 413 without being read (room for 1 GiB of files in Base64).
    std::uint64_t BodyLimit = 2048ull * 1024 * 1024;
    // Connections served at once; further ones wait in the listen queue until one ends.
    std::size_t MaxConnections = 256;
    // Origins allowed to send requests; empty: any ("access-control-allow-origin: *").
    std::vector<std::string> AllowedOrigins;
    // Told why a request was refused with 403 (Host or Origin not acceptable).
    std::function<void(const std::string&)> OnRefused;
    // Documents (percent-decoded paths) whose STRING value is hashed while a large form body
    // arrives: a signature of that one text then need not read it again.
    std::function<bool(std::string_view document)> DigestStringOf;
};

class THttpServer {
public:
    THttpServer(TServerOptions options, THttpHandler handler);
    ~THttpServer(); // stops
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    // Loads the TLS files and binds every port; throws std::runtime_error with the reason
    // (nothing stays bound on failure).
    void Start(const TTlsFiles& tls);
    // Stops accepting, closes idle connections, lets requests in flight finish, joins every thread.
    void Stop();
    bool Active() const;
    const TServerOptions& Options() const;

    // New certificate, chain and key for new TLS connections; open connections keep the old ones.
    // Throws std::runtime_error (and keeps the old files) when the new ones do not load or match.
    void ReloadTls(const TTlsFiles& tls);

    struct Impl; // public so that the sessions (in the .cpp) can reach it

private:
    std::shared_ptr<Impl> m_impl;
};

// The percent-decoded path of a request target (without the query), and the query.
std::string percentDecode(std::string_view text);
std::pair<std::string, std::string> splitTarget(std::string_view target);
// True when the content type's media type is application/x-www-form-urlencoded (any case, any
// parameters).
bool isFormUrlEncoded(std::string_view contentType);

} // namespace quillor
