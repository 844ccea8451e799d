#pragma once
// A connection on the TLS port: the handshake first, a close_notify at the end.

#include "app/http_session.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>

namespace quillor {

class TTlsSession final : public THttpSession<TTlsSession>,
                          public std::enable_shared_from_this<TTlsSession> {
public:
    TTlsSession(TServerCore& core, TConnectionSocket socket, std::uint16_t port,
        std::shared_ptr<boost::asio::ssl::context> context)
        : THttpSession(core, port, true)
        , m_context(std::move(context))
        , m_stream(std::move(socket), *m_context)
    {
    }
    boost::beast::ssl_stream<TConnectionStream>& Stream() { return m_stream; }
    void Run()
    {
        boost::beast::get_lowest_layer(m_stream).expires_after(m_core.Options.ReadTimeout);
        m_stream.async_handshake(boost::asio::ssl::stream_base::server, m_buffer.data(),
            [self = shared_from_this()](boost::beast::error_code ec, std::size_t used) {
                if (ec) {
                    self->CloseNow();
                    return;
                }
                self->m_buffer.consume(used);
                self->ReadRequest();
            });
    }
    void Close()
    {
        if (m_closing) {
            return;
        }
        m_closing = true;
        if (Stopping()) {
            CloseNow(); // shutting down: the peer's close_notify is not waited for
            return;
        }
        boost::beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(5));
        m_stream.async_shutdown(
            [self = shared_from_this()](boost::beast::error_code) { self->CloseNow(); });
    }
    void CloseNow()
    {
        boost::beast::error_code ignored;
        boost::beast::get_lowest_layer(m_stream).socket().close(ignored);
    }

private:
    std::shared_ptr<boost::asio::ssl::context> m_context; // kept while the connection lives
    boost::beast::ssl_stream<TConnectionStream> m_stream;
    bool m_closing = false;
};

} // namespace quillor
