/*
 * Builds a real loopback connection inside one process and checks whom LoopbackPeerOwner names as
 * the owner of its other end. The client and the accepted socket belong to this process, so the
 * answer must equal ProcessUser; a listening socket has no peer and gives nullopt.
 */
#include "common/private_socket.h"
#include "common/winsock_windows.h"
#include "platform/peer_owner.h"

#include <gtest/gtest.h>

namespace quillor::platform {
namespace {

// A SOCKET closed on every path.
class TSocket {
public:
    explicit TSocket(SOCKET s)
        : m_socket(s)
    {
    }
    // SOCKET is unsigned, so a negative result is mapped to INVALID_SOCKET explicitly.
    explicit TSocket(std::intptr_t s)
        : m_socket(s < 0 ? INVALID_SOCKET : static_cast<SOCKET>(s))
    {
    }
    ~TSocket() { Close(); }
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;
    SOCKET get() const { return m_socket; }
    void Close()
    {
        if (m_socket != INVALID_SOCKET) {
            closesocket(m_socket);
            // Makes a second Close, such as the destructor's, do nothing.
            m_socket = INVALID_SOCKET;
        }
    }

private:
    SOCKET m_socket;
};

TEST(PeerOwnerWindows, OwnLoopbackConnectionIsOurs)
{
    TSocket listener(OpenPrivateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_NE(listener.get(), INVALID_SOCKET);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    int size = sizeof address;
    // The port was left at 0 for the system to choose; this reads the chosen one back for connect.
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    TSocket client(OpenPrivateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    // Completes before accept is called, because the listener's backlog takes the connection, so
    // one thread is enough.
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    TSocket accepted(accept(listener.get(), nullptr, nullptr));
    ASSERT_NE(accepted.get(), INVALID_SOCKET);

    // No peer at all.
    EXPECT_EQ(LoopbackPeerOwner(static_cast<int>(listener.get())), std::nullopt);
    // Under Wine, whose connection table names no processes, the host's socket tables answer.
    EXPECT_EQ(LoopbackPeerOwner(static_cast<int>(accepted.get())), ProcessUser());
}

} // namespace
} // namespace quillor::platform
