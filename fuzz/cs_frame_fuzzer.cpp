// The CryptoService frame reader: a local peer answers each request with the fuzz input (type
// byte, 32-bit length, document, or anything else) and closes.

#include "cryptoservice/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// A loopback server with its own thread. The fuzzing thread stores the next reply in Answer and
// the server thread copies it for each connection; Mutex guards that one shared string, while
// Listener and port are set before the thread starts.
struct TPeer {
    int Listener = -1;
    int port = 0;
    std::mutex Mutex;
    std::string Answer;

    TPeer()
    {
        Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the system picks a free one and getsockname reads it back;
        // parallel fuzzers therefore do not collide.
        if (::bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(Listener, 16) != 0) {
            std::abort();
        }
        socklen_t length = sizeof address;
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // Started last, since Serve uses Listener without a lock.
        std::thread([this] { Serve(); }).detach();
    }

    void Serve()
    {
        for (;;) {
            const int client = ::accept(Listener, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            // The whole request first (type byte, length, document), so that closing never
            // resets a request still being sent.
            unsigned char header[5];
            std::size_t got = 0;
            while (got < sizeof header) {
                const ssize_t n = ::recv(client, header + got, sizeof header - got, 0);
                if (n <= 0) {
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            // The length is little-endian: the request's bytes 05 00 00 00 give 5, the size of its
            // document. An incomplete header gives 0, so nothing more is read.
            std::size_t rest = got == sizeof header
                ? (header[1] | header[2] << 8 | header[3] << 16 | std::size_t(header[4]) << 24)
                : 0;
            char buffer[4096];
            while (rest > 0) {
                const ssize_t n = ::recv(client, buffer, std::min(rest, sizeof buffer), 0);
                if (n <= 0) {
                    break;
                }
                rest -= static_cast<std::size_t>(n);
            }
            std::string answer;
            {
                // Copies the reply under the lock, so the mutex is not held while send may block.
                std::lock_guard lock(Mutex);
                answer = this->Answer;
            }
            std::size_t sent = 0;
            while (sent < answer.size()) {
                // MSG_NOSIGNAL turns a connection the client has already closed into an error
                // return; otherwise SIGPIPE would end the process.
                const ssize_t n
                    = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(client, SHUT_WR);
            ::close(client);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Created on the first call and kept, so later inputs reuse the same listener and thread.
    static TPeer peer;
    if (size < 1) {
        return 0;
    }
    {
        // The lock must be released before the request is sent: Serve takes the same mutex to
        // answer, and holding it here would leave both sides waiting.
        std::lock_guard lock(peer.Mutex);
        // The first byte is kept for the package type, so a one-byte input makes the peer close
        // without sending anything.
        peer.Answer.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    }
    quillor::TWinsockNetworkManager manager("127.0.0.1", peer.port, 2, 2);
    // The explicit length 5 keeps the zero bytes; taken as a C string, the header would stop after
    // 10 05.
    const std::string request = std::string("\x10\x05\x00\x00\x00", 5) + "<a/>\n";
    std::string message;
    // The first byte picks the package type the caller waits for.
    if (!manager.SendRequstAndReciveResponse(
            data[0], request, static_cast<std::int64_t>(request.size()), message)
        && message.empty()) {
        __builtin_trap(); // a failure always says why
    }
    return 0;
}
