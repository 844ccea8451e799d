#include "platform/peer_owner.h"

#include "common/filedescriptor.h"
#include "common/files.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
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

// Asks the kernel for the one socket with these ends (sock_diag): a look-up by its ends, where the
// tables in /proc are written out whole (10 ms and more per connection under a flood of them).
// nullopt when the kernel cannot be asked or knows no such socket.
std::optional<std::uint32_t> AskSockDiag(const TTcpEnd& local, const TTcpEnd& remote)
{
    TFileDescriptor link(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!link.Valid()) {
        return std::nullopt;
    }
    struct {
        nlmsghdr Header;
        inet_diag_req_v2 Request;
    } message {};
    message.Header.nlmsg_len = sizeof message;
    message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.Header.nlmsg_flags = NLM_F_REQUEST;
    auto& request = message.Request;
    // Both ends are kept IPv4-mapped: such an end is asked for as IPv4 (a socket of either family
    // that reached it is found so).
    const bool v4 = local.Address[10] == 0xFF && local.Address[11] == 0xFF
        && std::all_of(local.Address.begin(), local.Address.begin() + 10,
            [](std::uint8_t byte) { return byte == 0; });
    request.sdiag_family = v4 ? AF_INET : AF_INET6;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons(local.Port);
    request.id.idiag_dport = htons(remote.Port);
    if (v4) {
        std::memcpy(request.id.idiag_src, local.Address.data() + 12, 4);
        std::memcpy(request.id.idiag_dst, remote.Address.data() + 12, 4);
    } else {
        std::memcpy(request.id.idiag_src, local.Address.data(), 16);
        std::memcpy(request.id.idiag_dst, remote.Address.data(), 16);
    }
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(link.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
            sizeof kernel)
        != static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char answer[8192];
    const ssize_t size = ::recv(link.get(), answer, sizeof answer, 0);
    if (size < static_cast<ssize_t>(sizeof(nlmsghdr))) {
        return std::nullopt;
    }
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(header, static_cast<unsigned>(size)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY
        || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt; // NLMSG_ERROR: no such socket
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    return found->idiag_uid;
}

} // namespace

std::uint32_t ProcessUser()
{
    return static_cast<std::uint32_t>(::getuid());
}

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
    if (const auto owner = AskSockDiag(*peerEnd, *ourEnd)) {
        return owner;
    }
    // The kernel's tables written out, where sock_diag is not to be had. The peer may have made
    // its socket either way (an IPv6 socket reaches 127.0.0.1 through its IPv4-mapped address):
    // both tables are looked at.
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (const auto table = ReadWholeFile(path)) {
            if (const auto owner = FindTcpSocketOwner(*table, *peerEnd, *ourEnd)) {
                return owner;
            }
        }
    }
    return std::nullopt;
}

} // namespace quillor::platform
