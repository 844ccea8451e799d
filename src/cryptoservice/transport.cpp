#include "cryptoservice/transport.h"

#include "cryptoservice/requests.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace quillor {

namespace {

// The answer grows as its bytes arrive: an announced length alone never allocates more than this.
constexpr std::size_t kReceiveChunk = 64 * 1024;

timeval ToTimeval(std::uint32_t ms)
{
    timeval tv {};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

std::uint32_t SecondsToMs(std::uint32_t seconds)
{
    const std::uint64_t ms = static_cast<std::uint64_t>(seconds) * 1000;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, 0xFFFFFFFFu));
}

} // namespace

TWinsockNetworkManager::TWinsockNetworkManager(std::string host, int port,
    std::uint32_t timeoutForSendInSec, std::uint32_t timeoutForReciveInSec)
    : m_host(std::move(host))
    , m_port(port)
    , m_dwSendTimeout(SecondsToMs(timeoutForSendInSec))
    , m_dwReciveTimeout(SecondsToMs(timeoutForReciveInSec))
{
}

TWinsockNetworkManager::~TWinsockNetworkManager()
{
    CloseSocket();
}

bool TWinsockNetworkManager::SendRequstAndReciveResponse(std::uint8_t bExpectedPackage,
    const ByteArray& bufForSend, std::int64_t sizeBufForSend, std::string& AErrorMessage)
{
    AErrorMessage.clear();
    m_recivXmlBuffer.clear();
    m_sizeRecivXmlBuffer = 0;

    bool ok = false;
    if (!ConnectSocket()) {
        AErrorMessage = kMsgConnect;
    } else if (sizeBufForSend < 0 || static_cast<std::uint64_t>(sizeBufForSend) > bufForSend.size()
        || !SendAll(bufForSend.data(), static_cast<std::size_t>(sizeBufForSend))) {
        AErrorMessage = kMsgSend;
    } else if (!ReceiveAnswer(bExpectedPackage)) {
        AErrorMessage = kMsgReceive;
        m_recivXmlBuffer.clear();
        m_sizeRecivXmlBuffer = 0;
    } else {
        ok = true;
    }
    CloseSocket();
    return ok;
}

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
    m_clientSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_clientSocket < 0) {
        return false;
    }
    if (::connect(m_clientSocket, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        if (errno != EINPROGRESS) {
            return false;
        }
        std::uint32_t limit = kConnectTimeoutMs;
        if (m_dwSendTimeout != 0) {
            limit = std::min(limit, m_dwSendTimeout);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                return false;
            }
            pollfd fd {m_clientSocket, POLLOUT, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(left));
            if (ready > 0) {
                break;
            }
            if (ready == 0 || errno != EINTR) {
                return false;
            }
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(m_clientSocket, SOL_SOCKET, SO_ERROR, &error, &length) != 0
            || error != 0) {
            return false;
        }
    }
    const int flags = ::fcntl(m_clientSocket, F_GETFL);
    return flags >= 0 && ::fcntl(m_clientSocket, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool TWinsockNetworkManager::SendAll(const char* data, std::size_t size)
{
    const timeval tv = ToTimeval(m_dwSendTimeout);
    if (::setsockopt(m_clientSocket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        return false;
    }
    while (size > 0) {
        const ssize_t sent = ::send(m_clientSocket, data, size, MSG_NOSIGNAL);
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
        const ssize_t got = ::recv(m_clientSocket, data, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool TWinsockNetworkManager::ReceiveAnswer(std::uint8_t bExpectedPackage)
{
    const timeval tv = ToTimeval(m_dwReciveTimeout);
    if (::setsockopt(m_clientSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        return false;
    }
    unsigned char type = 0;
    if (!ReceiveExactly(reinterpret_cast<char*>(&type), 1)
        || (type != bExpectedPackage && type != kPackageAnyAnswer)) {
        return false;
    }
    unsigned char header[4] = {};
    if (!ReceiveExactly(reinterpret_cast<char*>(header), sizeof header)) {
        return false;
    }
    const std::uint32_t length = static_cast<std::uint32_t>(header[0])
        | static_cast<std::uint32_t>(header[1]) << 8 | static_cast<std::uint32_t>(header[2]) << 16
        | static_cast<std::uint32_t>(header[3]) << 24;
    // Zero is no answer; a length with the top bit set does not fit the answer's size field.
    if (length == 0 || (length & 0x80000000u) != 0) {
        return false;
    }
    // Grow as the bytes actually arrive rather than trusting the announced length up front.
    std::size_t received = 0;
    while (received < length) {
        const std::size_t chunk = std::min<std::size_t>(kReceiveChunk, length - received);
        m_recivXmlBuffer.resize(received + chunk);
        if (!ReceiveExactly(m_recivXmlBuffer.data() + received, chunk)) {
            return false;
        }
        received += chunk;
    }
    m_sizeRecivXmlBuffer = static_cast<std::int32_t>(length);
    return true;
}

void TWinsockNetworkManager::CloseSocket()
{
    if (m_clientSocket >= 0) {
        ::shutdown(m_clientSocket, SHUT_RD);
        ::close(m_clientSocket);
        m_clientSocket = -1;
    }
}

} // namespace quillor
