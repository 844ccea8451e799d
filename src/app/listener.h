#pragma once
// One listening port on 127.0.0.1: accepts connections and gives each to a session, plain or TLS
// by the port (TLS exactly on the default port), on the event loops in turn. Sockets are made
// close-on-exec from the start, so a program the agent starts (the updater) inherits none. At the
// connection limit new connections wait in the kernel's queue; when accepting fails for want of a
// resource (no descriptors left), the listener says so once and retries with growing pauses.

#include "app/listen_socket.h"
#include "app/server_core.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace quillor {

class TListener : public std::enable_shared_from_this<TListener> {
public:
    // Binds and listens; throws std::runtime_error "Could not bind socket 127.0.0.1:<port>: ..."
    // (nothing stays open then).
    TListener(TServerCore& core, boost::asio::io_context& loop, std::uint16_t port);

    // Starts accepting (on the listener's loop).
    void Run();
    // Stops accepting and closes the port (on the listener's loop).
    void Close();

private:
    TServerCore& m_core;
    std::uint16_t m_port;
    boost::asio::ip::tcp::acceptor m_acceptor;
    TConnectionWait m_connectionWait {m_acceptor};
    boost::asio::steady_timer m_timer;
    std::chrono::milliseconds m_pause {
        0}; // the current pause after a failure for want of resources
    bool m_waiting = false; // a wait for the next connection is queued

    void Accept();
    void OnReadable(boost::system::error_code ec);
    void AcceptLater(std::chrono::milliseconds delay);
    void OnResourceError(const boost::system::error_code& ec);
    void StartSession(int socket);
};

} // namespace quillor
