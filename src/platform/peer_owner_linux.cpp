#include "platform/peer_owner.h"

#include "common/filedescriptor.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace quillor::platform {

namespace {

std::optional<TTcpEnd> EndOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        sockaddr_in v4 {};
        std::memcpy(&v4, &address, sizeof v4);
        return TcpEndV4(ntohl(v4.sin_addr.s_addr), ntohs(v4.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 v6 {};
        std::memcpy(&v6, &address, sizeof v6);
        TTcpEnd end;
        std::memcpy(end.Address.data(), &v6.sin6_addr, 16);
        end.Port = ntohs(v6.sin6_port);
        return end;
    }
    return std::nullopt;
}

// The whole file: /proc files report no size, so it is read until its end.
std::optional<std::string> ReadProcFile(const char* path)
{
    FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

std::optional<std::uint32_t> LoopbackPeerOwner(int socket)
{
    sockaddr_storage local {};
    sockaddr_storage remote {};
    socklen_t localSize = sizeof local;
    socklen_t remoteSize = sizeof remote;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0
        || ::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) {
        return std::nullopt;
    }
    const auto ourEnd = EndOf(local);
    const auto peerEnd = EndOf(remote);
    if (!ourEnd || !peerEnd) {
        return std::nullopt;
    }
    // The peer may have made its socket either way (an IPv6 socket reaches 127.0.0.1 through its
    // IPv4-mapped address): both tables are looked at.
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (const auto table = ReadProcFile(path)) {
            if (const auto owner = FindTcpSocketOwner(*table, *peerEnd, *ourEnd)) {
                return owner;
            }
        }
    }
    return std::nullopt;
}

} // namespace quillor::platform
