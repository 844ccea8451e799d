// The floor of one large signing request: receive the request over loopback into memory, take the
// STRING value, sign it as the agent does (the container's encrypted PKCS #8 key read and
// decrypted, a detached CMS signature with SHA-256 and the signing time), answer with the
// signature in Base64. No envelope, no checks, no log: what no implementation can skip.
//
//   bench_receive_sign_ref KEY.der CERT.der PASSWORD
// Prints the port it listens on (127.0.0.1), then serves one connection at a time until killed.
#include "ref_sign.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace quillor::bench;

class TFd {
public:
    explicit TFd(int fd)
        : m_fd(fd)
    {
    }
    ~TFd()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

std::string Base64(const std::string& bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// One request: the head up to the blank line, then Content-Length bytes, into one buffer.
bool Serve(int client, const std::string& keyFile, const std::string& certFile,
    const std::string& password)
{
    std::string request;
    request.resize(64 * 1024);
    std::size_t received = 0;
    std::size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
        const ssize_t n = ::recv(client, request.data() + received, request.size() - received, 0);
        if (n <= 0) {
            return false;
        }
        received += static_cast<std::size_t>(n);
        headEnd = std::string_view(request.data(), received).find("\r\n\r\n");
    }
    const std::string_view head(request.data(), headEnd);
    const auto lengthAt = head.find("Content-Length: ");
    if (lengthAt == std::string_view::npos) {
        return false;
    }
    const std::size_t total
        = headEnd + 4 + std::strtoull(request.data() + lengthAt + 16, nullptr, 10);
    request.resize(std::max(total, received));
    while (received < total) {
        const ssize_t n = ::recv(client, request.data() + received, total - received, 0);
        if (n <= 0) {
            return false;
        }
        received += static_cast<std::size_t>(n);
    }
    const std::string_view body = std::string_view(request.data(), total).substr(headEnd + 4);
    const auto valueAt = body.find("STRING=");
    if (valueAt == std::string_view::npos) {
        return false;
    }
    auto value = body.substr(valueAt + 7);
    value = value.substr(0, value.find("~a7d@"));
    const std::string answer = Base64(SignWithContainerKey(keyFile, certFile, password, value));
    const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size())
        + "\r\nConnection: close\r\n\r\n" + answer;
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(client, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: bench_receive_sign_ref KEY.der CERT.der PASSWORD\n";
        return 2;
    }
    TFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener.Get() < 0
        || ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0
        || ::listen(listener.Get(), 16) != 0
        || ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::cerr << "bench_receive_sign_ref: cannot listen: " << std::strerror(errno) << "\n";
        return 1;
    }
    std::cout << ntohs(address.sin_port) << std::endl;
    for (;;) {
        TFd client(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.Get() < 0) {
            continue;
        }
        try {
            Serve(client.Get(), argv[1], argv[2], argv[3]);
        } catch (const std::exception& e) {
            std::cerr << "bench_receive_sign_ref: " << e.what() << "\n";
        }
    }
}
