#pragma once
// A connection on a plain port.

#include "app/http_session.h"

#include <memory>

namespace quillor {

class TPlainSession final : public THttpSession<TPlainSession>,
                            public std::enable_shared_from_this<TPlainSession> {
public:
    TPlainSession(TServerCore& core, TConnectionSocket socket, std::uint16_t port)
        : THttpSession(core, port, false)
        , m_stream(std::move(socket))
    {
    }
    TConnectionStream& Stream() { return m_stream; }
    void Run() { ReadRequest(); }
    void Close()
    {
        boost::beast::error_code ignored;
        m_stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        CloseNow();
    }
    void CloseNow()
    {
        boost::beast::error_code ignored;
        m_stream.socket().close(ignored);
    }

private:
    TConnectionStream m_stream;
};

} // namespace quillor
