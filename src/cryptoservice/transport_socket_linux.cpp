/*
 * Makes the blocking TCP calls of the network manager with POSIX sockets. ConnectSocket stores the
 * descriptor in m_clientSocket, and the other methods work on that field. SendAll sets its own
 * time-out, while ReceiveExactly relies on SetReceiveTimeout having been called earlier on the
 * same socket. A failure is reported only as false, and the descriptor stays open until
 * CloseSocket.
 */
#include "cryptoservice/transport.h"

#include "common/private_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace quillor {

namespace {

// Splits milliseconds into the seconds and microseconds of a timeval: 2500 gives 2 s and 500000
// us. Zero stays zero, which the socket options take as no limit.
timeval ToTimeval(std::uint32_t ms)
{
    timeval tv {};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

} // namespace

bool TWinsockNetworkManager::ConnectSocket()
{
    if (m_port < 0 || m_port > 65535) {
        return false;
    }
    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(m_port));
    if (inet_pton(AF_INET, m_host.c_str(), &server.sin_addr) != 1) {
        return false;
    }
    // The socket starts non-blocking so that connect returns at once and the wait can be bounded
    // by poll.
    m_clientSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_clientSocket < 0) {
        return false;
    }
    if (::connect(static_cast<int>(m_clientSocket), reinterpret_cast<const sockaddr*>(&server),
            sizeof server)
        != 0) {
        if (errno != EINPROGRESS) {
            return false;
        }
        // The send time-out can only shorten the limit: 5000 gives 5000 ms, while 30000 or 0
        // leaves 20000 ms.
        std::uint32_t limit = kConnectTimeoutMs;
        if (m_dwSendTimeout != 0) {
            limit = std::min(limit, m_dwSendTimeout);
        }
        // A fixed deadline keeps interrupted waits from adding up: with a 5000 ms limit and a
        // signal after 2000 ms, the next poll gets about 3000 ms.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                return false;
            }
            pollfd pending {static_cast<int>(m_clientSocket), POLLOUT, 0};
            const int ready = ::poll(&pending, 1, static_cast<int>(left));
            if (ready > 0) {
                break;
            }
            if (ready == 0 || errno != EINTR) {
                return false;
            }
        }
        // Poll also reports a refused connection as ready, so SO_ERROR decides whether the
        // connection was made.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(static_cast<int>(m_clientSocket), SOL_SOCKET, SO_ERROR, &error, &length)
                != 0
            || error != 0) {
            return false;
        }
    }
    // Blocking mode is restored because the send and receive time-outs apply to blocking calls;
    // otherwise recv would fail at once when no data is waiting.
    const int flags = ::fcntl(static_cast<int>(m_clientSocket), F_GETFL);
    return flags >= 0
        && ::fcntl(static_cast<int>(m_clientSocket), F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool TWinsockNetworkManager::SendAll(const char* data, std::size_t size)
{
    const timeval tv = ToTimeval(m_dwSendTimeout);
    if (::setsockopt(static_cast<int>(m_clientSocket), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv)
        != 0) {
        return false;
    }
    while (size > 0) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
        // SIGPIPE, which by default ends the process. One call may take only part of the data,
        // hence the loop.
        const ssize_t sent = ::send(static_cast<int>(m_clientSocket), data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool TWinsockNetworkManager::ReceiveExactly(char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::recv(static_cast<int>(m_clientSocket), data, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed its side. That fails even after some bytes were stored, so
        // the buffer is complete only on true.
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool TWinsockNetworkManager::SetReceiveTimeout()
{
    const timeval tv = ToTimeval(m_dwReciveTimeout);
    return ::setsockopt(static_cast<int>(m_clientSocket), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv)
        == 0;
}

void TWinsockNetworkManager::CloseSocket()
{
    // Resetting the field to -1 makes a second call harmless and keeps a reused descriptor number
    // from being closed by mistake.
    if (m_clientSocket >= 0) {
        ::shutdown(static_cast<int>(m_clientSocket), SHUT_RD);
        ::close(static_cast<int>(m_clientSocket));
        m_clientSocket = -1;
    }
}

} // namespace quillor
