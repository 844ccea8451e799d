// Finding the owner of a loopback connection's other end in the kernel's socket tables.

#include "common/filedescriptor.h"
#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <bit>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillor::platform {
namespace {

// Both ends of two connections to port 7755 (0x1E4B), the server's sockets owned by root; a third
// line is cut short. Addresses as a little-endian kernel prints them.
constexpr std::string_view kTcp
    = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:1E4B 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "1001 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:D431 0100007F:1E4B 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "1002 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:1E4B 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 "
      "1003 1 0000000000000000 20 4 30 10 -1\n"
      "   3: 0100007F:D439 0100007F:1E4B 01 00000000:00000000\n";
// An IPv6 socket that reached 127.0.0.1 through its mapped address, and one on ::1.
constexpr std::string_view kTcp6
    = "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:D432 0000000000000000FFFF00000100007F:1E4B 01 "
      "00000000:00000000 00:00000000 00000000 65534        0 2001 1 0000000000000000 20 4 1 10 -1\n"
      "   1: 00000000000000000000000001000000:D433 00000000000000000000000001000000:1E4C 01 "
      "00000000:00000000 00:00000000 00000000  1001        0 2002 1 0000000000000000 20 4 1 10 "
      "-1\n";

// The address ::1 is fifteen zero bytes and a final 1. Just the last byte is set, so this relies
// on a new TTcpEnd having a zeroed address.
TTcpEnd Loopback6(std::uint16_t port)
{
    TTcpEnd end;
    end.Address[15] = 1;
    end.Port = port;
    return end;
}

// The first end given is the local one of the socket that is sought, the second its remote one. A
// server asking about its client therefore passes its own two ends the other way round.
TEST(PeerOwner, FindsTheSocketWithBothEndsReversed)
{
    if constexpr (std::endian::native != std::endian::little) {
        GTEST_SKIP() << "the tables above are as a little-endian kernel prints them";
    }
    // Address and port are plain numbers in host order: 0x7F000001 is 127.0.0.1.
    const auto server = TcpEndV4(0x7F000001, 7755);
    const auto client = TcpEndV4(0x7F000001, 0xD431);
    // Row 1 matches, with D431 as local and 1E4B as remote port, and its uid column says 1000.
    // With the ends swapped, row 2 matches and gives 0.
    EXPECT_EQ(FindTcpSocketOwner(kTcp, client, server), 1000u);
    EXPECT_EQ(FindTcpSocketOwner(kTcp, server, client), 0u); // the server's own end
    EXPECT_EQ(FindTcpSocketOwner(kTcp, TcpEndV4(0x7F000001, 0xD432), server), std::nullopt);
    // Row 3 has both ends right but stops before the uid column. It must give no owner at all,
    // since a default of 0 would mean root.
    EXPECT_EQ(FindTcpSocketOwner(kTcp, TcpEndV4(0x7F000001, 0xD439), server), std::nullopt);
    // The port is right but the address is one higher, so a match on ports alone would fail here.
    EXPECT_EQ(FindTcpSocketOwner(kTcp, TcpEndV4(0x7F000002, 0xD431), server), std::nullopt);

    // The ends are IPv4 while the row is in the IPv6 table: the mapped form has to compare equal
    // to the plain address.
    EXPECT_EQ(FindTcpSocketOwner(kTcp6, TcpEndV4(0x7F000001, 0xD432), server), 65534u);
    EXPECT_EQ(FindTcpSocketOwner(kTcp6, Loopback6(0xD433), Loopback6(0x1E4C)), 1001u);
    // Port D432 is in the table, but under the mapped address and not under ::1.
    EXPECT_EQ(FindTcpSocketOwner(kTcp6, Loopback6(0xD432), server), std::nullopt);
    EXPECT_EQ(FindTcpSocketOwner("", client, server), std::nullopt);
}

TEST(PeerOwner, OwnLoopbackConnectionIsOurs)
{
    TFileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, so the kernel picks a free one; getsockname then writes it into the
    // same structure, which connect uses.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    TFileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel completes the connection from the listener's backlog, so connect returns before
    // accept4 is called and one thread is enough.
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    TFileDescriptor accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.Valid());
    // This process opened the client socket too, so the owner found must be the current user. The
    // client is closed only afterwards, as the lookup needs its entry in the kernel's table.
    EXPECT_EQ(LoopbackPeerOwner(accepted.get()), static_cast<std::uint32_t>(::getuid()));
    client.reset();
    EXPECT_EQ(LoopbackPeerOwner(listener.get()), std::nullopt); // no peer at all
}

} // namespace
} // namespace quillor::platform
