#pragma once
// The listener's system calls: sockets that no program the agent starts inherits, made so from the
// start (Asio's own open and accept leave them inheritable), taken from the queue without waiting.
// A socket is an int: a descriptor on Linux, a SOCKET on Windows (whose values fit in 32 bits).

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>

namespace quillor {

// A new non-blocking IPv4 stream socket whose port no other socket may take over while it is
// bound; -1 with `error` set on failure.
int OpenListenSocket(int& error);

// The next connection of the listen queue, non-blocking and not inherited; -1 with `error` set
// when there is none or it failed.
int AcceptConnection(int listening, int& error);

// The queue was empty.
bool AcceptWouldBlock(int error);

// A failure that the next attempt will meet again until something else changes (no descriptors,
// buffers or memory left).
bool AcceptWantsResources(int error);

// True when a connection waits in the listen queue.
bool ConnectionWaiting(int listening);

// Closes a socket the listener does not hand on.
void CloseSocket(int socket);

// Waits, on the acceptor's executor, until a connection may wait in the listen queue: Asio's own
// wait on Linux. On Windows Asio waits for reading with a zero-byte receive, which a listening
// socket never completes; there the socket's FD_ACCEPT event is waited for instead.
class TConnectionWait {
public:
    // The acceptor is open and listening, and outlives the wait.
    explicit TConnectionWait(boost::asio::ip::tcp::acceptor& acceptor);
    ~TConnectionWait();
    TConnectionWait(const TConnectionWait&) = delete;
    TConnectionWait& operator=(const TConnectionWait&) = delete;

    // `ready` runs once, with operation_aborted after Cancel or when the acceptor closes.
    void AsyncWait(std::function<void(boost::system::error_code)> ready);
    void Cancel();

private:
    struct TState;
    boost::asio::ip::tcp::acceptor& m_acceptor;
    std::unique_ptr<TState> m_state;
};

} // namespace quillor
