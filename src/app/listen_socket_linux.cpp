#include "app/listen_socket.h"

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillor {

int OpenListenSocket(int& error)
{
    const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (handle < 0) {
        error = errno;
        return -1;
    }
    // A port left in TIME_WAIT by the last run can be bound again at once; Linux lets no other
    // socket bind a port that is listening all the same.
    const int on = 1;
    if (::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        error = errno;
        ::close(handle);
        return -1;
    }
    error = 0;
    return handle;
}

int AcceptConnection(int listening, int& error)
{
    const int socket = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    error = socket < 0 ? errno : 0;
    return socket;
}

bool AcceptWouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool AcceptWantsResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool ConnectionWaiting(int listening)
{
    pollfd queue {listening, POLLIN, 0};
    return ::poll(&queue, 1, 0) > 0 && (queue.revents & POLLIN) != 0;
}

void CloseSocket(int socket)
{
    ::close(socket);
}

struct TConnectionWait::TState { };

TConnectionWait::TConnectionWait(boost::asio::ip::tcp::acceptor& acceptor)
    : m_acceptor(acceptor)
{
}

TConnectionWait::~TConnectionWait() = default;

void TConnectionWait::AsyncWait(std::function<void(boost::system::error_code)> ready)
{
    m_acceptor.async_wait(boost::asio::ip::tcp::acceptor::wait_read, std::move(ready));
}

void TConnectionWait::Cancel()
{
    // Closing the acceptor ends the wait.
}

} // namespace quillor
