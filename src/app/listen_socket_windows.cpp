#include "app/listen_socket.h"

#include "common/private_socket.h"
#include "common/winsock_windows.h"

#include <boost/asio/windows/object_handle.hpp>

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
    // An accepted socket takes the listening socket's attributes; made sure of all the same. Its
    // event selection (TConnectionWait's) is dropped: Asio's overlapped calls serve it.
    SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    WSAEventSelect(accepted, nullptr, 0);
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

// The event FD_ACCEPT sets (manual reset), waited for through the thread pool's waits.
struct TConnectionWait::TState {
    explicit TState(const boost::asio::any_io_executor& executor)
        : Event(executor)
    {
    }
    boost::asio::windows::object_handle Event;
};

TConnectionWait::TConnectionWait(boost::asio::ip::tcp::acceptor& acceptor)
    : m_acceptor(acceptor)
{
}

TConnectionWait::~TConnectionWait() = default;

void TConnectionWait::AsyncWait(std::function<void(boost::system::error_code)> ready)
{
    if (!m_state) {
        const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr) {
            ready(boost::system::error_code(
                static_cast<int>(GetLastError()), boost::system::system_category()));
            return;
        }
        m_state = std::make_unique<TState>(m_acceptor.get_executor());
        boost::system::error_code ec;
        m_state->Event.assign(event, ec);
        if (ec) {
            CloseHandle(event);
        }
        if (ec || WSAEventSelect(m_acceptor.native_handle(), event, FD_ACCEPT) != 0) {
            if (!ec) {
                ec.assign(WSAGetLastError(), boost::system::system_category());
            }
            m_state.reset();
            ready(ec);
            return;
        }
    }
    // Set again by the next connection that arrives (the caller then looks at the queue once
    // more, for one that came before this reset).
    ResetEvent(m_state->Event.native_handle());
    m_state->Event.async_wait(std::move(ready));
}

void TConnectionWait::Cancel()
{
    if (m_state) {
        boost::system::error_code ignored;
        m_state->Event.cancel(ignored);
    }
}

} // namespace quillor
