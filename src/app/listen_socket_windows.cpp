#include "app/listen_socket.h"

#include "common/private_socket.h"
#include "common/winsock_windows.h"

namespace quillor {

namespace {

SOCKET SocketOf(int socket)
{
    return static_cast<SOCKET>(static_cast<unsigned>(socket));
}

} // namespace

int OpenListenSocket(int& error)
{
    // Overlapped (Asio's completion port needs it) and not inherited.
    const std::intptr_t opened = OpenPrivateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (opened < 0) {
        error = WSAGetLastError();
        return -1;
    }
    const auto handle = static_cast<SOCKET>(opened);
    // SO_REUSEADDR would let any other program bind the same port beside us and take connections
    // meant for the agent; exclusive use forbids that.
    const BOOL on = TRUE;
    u_long nonBlocking = 1;
    if (setsockopt(
            handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on)
            != 0
        || ioctlsocket(handle, FIONBIO, &nonBlocking) != 0) {
        error = WSAGetLastError();
        closesocket(handle);
        return -1;
    }
    error = 0;
    return static_cast<int>(handle);
}

int AcceptConnection(int listening, int& error)
{
    const SOCKET accepted = accept(SocketOf(listening), nullptr, nullptr);
    if (accepted == INVALID_SOCKET) {
        error = WSAGetLastError();
        return -1;
    }
    // An accepted socket takes the listening socket's attributes; made sure of all the same.
    SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    ioctlsocket(accepted, FIONBIO, &nonBlocking);
    error = 0;
    return static_cast<int>(accepted);
}

bool AcceptWouldBlock(int error)
{
    return error == WSAEWOULDBLOCK;
}

bool AcceptWantsResources(int error)
{
    return error == WSAEMFILE || error == WSAENOBUFS;
}

bool ConnectionWaiting(int listening)
{
    WSAPOLLFD queue {SocketOf(listening), POLLRDNORM, 0};
    return WSAPoll(&queue, 1, 0) > 0 && (queue.revents & POLLRDNORM) != 0;
}

void CloseSocket(int socket)
{
    closesocket(SocketOf(socket));
}

} // namespace quillor
