#pragma once
// The loopback listener, in the shape of Beast's advanced servers: a TLS context
// (app/tls_context.h), a listener per port (app/listener.h), one session template for plain and TLS
// connections (app/http_session.h), the request envelope as a function of the request
// (app/request_handler.h).
//
// Threads: one event loop per core, each run by one thread that only does I/O and the steps that
// never wait; each connection on a strand of one loop (its requests in order, connections in
// parallel). The work that may wait runs in a bounded worker pool (app/worker_pool.h) and posts its
// answer back to the connection's strand.

#include "app/http_message.h"
#include "app/server_options.h"
#include "app/tls_context.h"
#include "app/url_target.h"

#include <memory>
#include <vector>

namespace quillor {

struct TServerCore;
class TListener;

class THttpServer {
public:
    THttpServer(TServerOptions options, THttpHandler handler);
    ~THttpServer(); // stops
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    // Loads the TLS files and binds every port; throws std::runtime_error with the reason
    // (nothing stays bound on failure).
    void Start(const TTlsFiles& tls);
    // Stops accepting, closes idle connections, lets requests in flight finish for the options'
    // grace time, then closes every connection and stops the loops. False when work of a request
    // was still running then: it is abandoned (its thread ends on its own and may still reach what
    // the handler reaches; the caller decides what that may find, see RunAgent).
    bool Stop();
    bool Active() const;
    const TServerOptions& Options() const;

    // New certificate, chain and key for new TLS connections; open connections keep the old ones.
    // Throws std::runtime_error (and keeps the old files) when the new ones do not load or match.
    void ReloadTls(const TTlsFiles& tls);

private:
    std::shared_ptr<TServerCore> m_core;
    std::vector<std::shared_ptr<TListener>> m_listeners;
    bool m_active = false;
};

} // namespace quillor
