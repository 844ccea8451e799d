#include "common/winsock_windows.h"

namespace quillor {

bool StartWinsock()
{
    // Never cleaned up: sockets live until the process ends.
    static const bool kStarted = [] {
        WSADATA data {};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return kStarted;
}

} // namespace quillor
