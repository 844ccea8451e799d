#pragma once
// A socket no program we start inherits (SOCK_CLOEXEC on Linux, WSA_FLAG_NO_HANDLE_INHERIT on
// Windows), for the open-socket callbacks of libcurl and our own clients.

#include <cstdint>

namespace quillor {

// The system's socket (a descriptor, or a SOCKET on Windows) as an integer; -1 on failure.
std::intptr_t OpenPrivateSocket(int family, int type, int protocol);

} // namespace quillor
