#pragma once
// Which local user owns the other end of a loopback TCP connection. The listener serves only its
// own user: another user's process on the same machine must not reach this user's keys.
//
// Linux asks the kernel for the socket by its ends (sock_diag), or else reads its socket tables
// (/proc/net/tcp and /proc/net/tcp6): the peer's socket is the one whose local end is our remote
// end and whose remote end is our local end, and the kernel names the user that created it.
// Windows asks the system's connection table for the owning process and reads its token; under
// Wine, whose table names no processes, the host's kernel tables are read through Wine's Unix
// path mapping instead.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillor::platform {

// One end of a TCP connection; an IPv4 address is kept in its IPv4-mapped IPv6 form, so that a
// socket of either family compares equal to the same end.
struct TTcpEnd {
    std::array<std::uint8_t, 16> Address {};
    std::uint16_t Port = 0;

    bool operator==(const TTcpEnd&) const = default;
};

TTcpEnd TcpEndV4(std::uint32_t hostOrderAddress, std::uint16_t port);

// The owner (uid) of the socket whose local end is `local` and remote end is `remote`, found in the
// text of a socket table in the /proc/net/tcp or /proc/net/tcp6 format; nullopt when there is none.
std::optional<std::uint32_t> FindTcpSocketOwner(
    std::string_view table, const TTcpEnd& local, const TTcpEnd& remote);

// The user this process runs as, in the numbers LoopbackPeerOwner gives: the uid on Linux. A
// Windows user is a SID, which has no number: there the users are numbered in the order this
// process met them, its own first.
std::uint32_t ProcessUser();

// The owner of the peer's socket of an accepted loopback connection (its descriptor, or its SOCKET
// on Windows); nullopt when it cannot be told (the peer has gone, the tables or the peer's process
// cannot be read).
std::optional<std::uint32_t> LoopbackPeerOwner(int socket);

} // namespace quillor::platform
