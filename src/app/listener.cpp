#include "app/listener.h"

#include "app/listen_socket.h"
#include "app/log.h"
#include "app/plain_session.h"
#include "app/tls_session.h"

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <stdexcept>

namespace quillor {

namespace asio = boost::asio;
using TTcp = asio::ip::tcp;

namespace {

// The first pause after a failure for want of resources, and the longest.
constexpr std::chrono::milliseconds kFirstPause {50};
constexpr std::chrono::milliseconds kLongestPause {1000};
// How often a listener at the connection limit looks again.
constexpr std::chrono::milliseconds kLimitPoll {20};
constexpr int kAcceptsInARow = 16;

} // namespace

TListener::TListener(TServerCore& core, asio::io_context& loop, std::uint16_t port)
    : m_core(core)
    , m_port(port)
    , m_acceptor(loop)
    , m_timer(loop)
{
    const TTcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    boost::system::error_code ec;
    // Asio opens sockets inheritable: opened here, so that no program started in between can
    // inherit it.
    int error = 0;
    const int handle = OpenListenSocket(error);
    if (handle < 0) {
        ec.assign(error, boost::system::system_category());
    }
    if (!ec) {
        m_acceptor.assign(endpoint.protocol(), handle, ec);
        if (ec) {
            CloseSocket(handle);
        }
    }
    if (!ec) {
        m_acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
        m_acceptor.native_non_blocking(true, ec);
    }
    if (ec) {
        throw std::runtime_error(
            "Could not bind socket 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    }
}

void TListener::Run()
{
    asio::post(m_acceptor.get_executor(), [self = shared_from_this()] { self->Accept(); });
}

void TListener::Close()
{
    asio::post(m_acceptor.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->m_timer.cancel();
        self->m_connectionWait.Cancel();
        self->m_acceptor.close(ignored);
    });
}

void TListener::Accept()
{
    // At most a few connections in a row: the loop has other connections to serve too.
    for (int taken = 0; taken < kAcceptsInARow; ++taken) {
        if (m_core.Stopping || !m_acceptor.is_open()) {
            return;
        }
        const std::size_t limit = m_core.Options.MaxConnections;
        if (limit > 0 && m_core.Connections.Count() >= limit
            && !(ConnectionWaiting(static_cast<int>(m_acceptor.native_handle()))
                && m_core.Connections.CloseLongestIdle())) {
            // At the limit with none idle: new connections wait in the listen queue; the served
            // ones go on. (An idle one, closed to make room, goes while the new one starts.)
            AcceptLater(kLimitPoll);
            return;
        }
        int error = 0;
        int socket = AcceptConnection(static_cast<int>(m_acceptor.native_handle()), error);
        if (socket < 0 && AcceptWouldBlock(error)) {
            if (m_waiting) {
                return;
            }
            // Readiness is reported by edges: one that came before the wait was queued is not
            // reported again, so the queue is looked at once more after the wait is in place.
            m_waiting = true;
            m_connectionWait.AsyncWait([self = shared_from_this()](boost::system::error_code ec) {
                self->m_waiting = false;
                self->OnReadable(ec);
            });
            socket = AcceptConnection(static_cast<int>(m_acceptor.native_handle()), error);
            if (socket < 0 && AcceptWouldBlock(error)) {
                return;
            }
        }
        if (socket < 0) {
            if (AcceptWantsResources(error)) {
                OnResourceError(boost::system::error_code(error, boost::system::system_category()));
                return;
            }
            continue; // gone before it was taken (ECONNABORTED, ...): the next one
        }
        m_pause = std::chrono::milliseconds(0);
        const TLogWithoutWaiting noWaiting; // this is a loop thread
        if (m_core.Options.AdmitPeer && !m_core.Options.AdmitPeer(socket)) {
            CloseSocket(socket);
        } else {
            StartSession(socket);
        }
    }
    asio::post(m_acceptor.get_executor(), [self = shared_from_this()] { self->Accept(); });
}

void TListener::AcceptLater(std::chrono::milliseconds delay)
{
    m_timer.expires_after(delay);
    m_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) {
            self->Accept();
        }
    });
}

void TListener::OnReadable(boost::system::error_code ec)
{
    if (ec == asio::error::operation_aborted || m_core.Stopping || !m_acceptor.is_open()) {
        return;
    }
    if (ec) {
        OnResourceError(ec);
        return;
    }
    Accept();
}

void TListener::OnResourceError(const boost::system::error_code& ec)
{
    if (m_pause.count() == 0) {
        if (m_core.Options.OnAcceptError) {
            const TLogWithoutWaiting noWaiting; // this is a loop thread
            m_core.Options.OnAcceptError("не удалось принять соединение на порту "
                + std::to_string(m_port) + ": " + ec.message());
        }
        m_pause = kFirstPause;
    } else {
        m_pause = std::min(m_pause * 2, kLongestPause);
    }
    AcceptLater(m_pause);
}

void TListener::StartSession(int socket)
{
    auto& loop = *m_core.Loops[m_core.NextLoop++ % m_core.Loops.size()];
    TConnectionSocket connection(asio::make_strand(loop.Context));
    boost::system::error_code ec;
    connection.assign(TTcp::v4(), socket, ec);
    if (ec) {
        CloseSocket(socket);
        return;
    }
    if (m_port == m_core.Options.DefaultPort) {
        std::make_shared<TTlsSession>(m_core, std::move(connection), m_port, m_core.Tls.Current())
            ->Start();
    } else {
        std::make_shared<TPlainSession>(m_core, std::move(connection), m_port)->Start();
    }
}

} // namespace quillor
