#pragma once
// Windows Sockets, started once per process before the first socket of ours.

#include <winsock2.h>
#include <ws2tcpip.h>

namespace quillor {

// WSAStartup once (version 2.2); false when the socket library cannot be had.
bool StartWinsock();

} // namespace quillor
