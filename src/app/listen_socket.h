#pragma once
// The listener's system calls: sockets that no program the agent starts inherits, made so from the
// start (Asio's own open and accept leave them inheritable), taken from the queue without waiting.
// A socket is an int: a descriptor on Linux, a SOCKET on Windows (whose values fit in 32 bits).

namespace quillor {

// A new non-blocking IPv4 stream socket whose port no other socket may take over while it is
// bound; -1 with `error` set on failure.
int OpenListenSocket(int& error);

// The next connection of the listen queue, non-blocking and not inherited; -1 with `error` set
// when there is none or it failed.
int AcceptConnection(int listening, int& error);

// The queue was empty.
bool AcceptWouldBlock(int error);

// A failure that the next attempt will meet again until something else changes (no descriptors,
// buffers or memory left).
bool AcceptWantsResources(int error);

// True when a connection waits in the listen queue.
bool ConnectionWaiting(int listening);

// Closes a socket the listener does not hand on.
void CloseSocket(int socket);

} // namespace quillor
