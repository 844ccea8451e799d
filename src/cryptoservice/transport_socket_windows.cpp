/*
 * Makes the same blocking TCP calls with Winsock. ConnectSocket starts Winsock, opens the socket
 * and leaves it in blocking mode for SendAll and ReceiveExactly, which share it through
 * m_clientSocket. SetReceiveTimeout has to come before the reads it should limit, while SendAll
 * applies the send time-out itself. Failures come back as false without closing the socket, so
 * CloseSocket must follow them too.
 */
#include "cryptoservice/transport.h"

#include "common/private_socket.h"
#include "common/winsock_windows.h"

#include <algorithm>
#include <chrono>

namespace quillor {

namespace {

// The header keeps the socket as a signed integer so that -1 can mean none on both platforms;
// Winsock calls need it as SOCKET.
SOCKET socketOf(std::intptr_t s)
{
    return static_cast<SOCKET>(s);
}

// FIONBIO takes the opposite sense: 1 turns blocking off, 0 turns it on.
bool setBlocking(SOCKET s, bool blocking)
{
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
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
    // The order matters: Winsock must be started before inet_pton or any socket call is used.
    if (!StartWinsock() || inet_pton(AF_INET, m_host.c_str(), &server.sin_addr) != 1) {
        return false;
    }
    m_clientSocket = OpenPrivateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (m_clientSocket < 0) {
        return false;
    }
    const SOCKET s = socketOf(m_clientSocket);
    if (!setBlocking(s, false)) {
        return false;
    }
    if (::connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        // WSAEWOULDBLOCK is the normal answer of a non-blocking connect still under way; other
        // errors are final.
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            return false;
        }
        // A non-zero send time-out below 20000 ms shortens the wait, a longer one does not extend
        // it. The limit therefore fits the INT that WSAPoll takes.
        std::uint32_t limit = kConnectTimeoutMs;
        if (m_dwSendTimeout != 0) {
            limit = std::min(limit, m_dwSendTimeout);
        }
        WSAPOLLFD pending {s, POLLWRNORM, 0};
        // Zero is a time-out and a negative value a failed poll. A positive count still fails if
        // the event is an error or hang-up.
        if (WSAPoll(&pending, 1, static_cast<INT>(limit)) <= 0
            || (pending.revents & (POLLERR | POLLHUP)) != 0) {
            return false;
        }
        int error = 0;
        int length = sizeof error;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0
            || error != 0) {
            return false;
        }
    }
    // SendAll and ReceiveExactly treat a would-block error as failure, so they need a blocking
    // socket.
    return setBlocking(s, true);
}

bool TWinsockNetworkManager::SendAll(const char* data, std::size_t size)
{
    const SOCKET s = socketOf(m_clientSocket);
    const DWORD timeout = m_dwSendTimeout; // milliseconds; 0: no limit
    if (::setsockopt(
            s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout)
        != 0) {
        return false;
    }
    while (size > 0) {
        // Winsock lengths are int, so one call is given at most 1073741824 bytes; a 3 GiB buffer
        // takes at least three rounds.
        const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
        const int sent = ::send(s, data, chunk, 0);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool TWinsockNetworkManager::ReceiveExactly(char* data, std::size_t size)
{
    const SOCKET s = socketOf(m_clientSocket);
    while (size > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
        const int got = ::recv(s, data, chunk, 0);
        // An orderly close by the peer returns 0 and counts as failure, because bytes are still
        // owed at this point.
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
    // Winsock takes this option as a DWORD of milliseconds, not as a timeval; 0 means no limit.
    const DWORD timeout = m_dwReciveTimeout;
    return ::setsockopt(socketOf(m_clientSocket), SOL_SOCKET, SO_RCVTIMEO,
               reinterpret_cast<const char*>(&timeout), sizeof timeout)
        == 0;
}

void TWinsockNetworkManager::CloseSocket()
{
    if (m_clientSocket >= 0) {
        ::shutdown(socketOf(m_clientSocket), SD_RECEIVE);
        ::closesocket(socketOf(m_clientSocket));
        m_clientSocket = -1;
    }
}

} // namespace quillor
