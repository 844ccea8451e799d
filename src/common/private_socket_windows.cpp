/*
 * Starts Winsock, then opens an overlapped socket whose handle child processes do not inherit; a
 * failure of either step comes back as -1.
 */
#include "common/private_socket.h"

#include "common/winsock_windows.h"

namespace quillor {

std::intptr_t OpenPrivateSocket(int family, int type, int protocol)
{
    if (!StartWinsock()) {
        return -1;
    }
    const SOCKET s = WSASocketW(
        family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}

} // namespace quillor
