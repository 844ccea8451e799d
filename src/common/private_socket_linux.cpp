/*
 * Opens the socket with close-on-exec set in the same call, leaving no gap for another thread's
 * fork.
 */
#include "common/private_socket.h"

#include <sys/socket.h>

namespace quillor {

std::intptr_t OpenPrivateSocket(int family, int type, int protocol)
{
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

} // namespace quillor
