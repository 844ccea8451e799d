#pragma once
// What the listener's tests share: certificates made on the spot, a raw client that sends bytes as
// given, and a server on free loopback ports whose handler the test chooses.

#include "app/http_server.h"
#include "loopback_ports.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace quillor::test {

// A self-signed certificate (EC P-256, or RSA 2048 for the TLS suite checks) and its key.
inline TTlsFiles MakeCertificate(
    const std::filesystem::path& dir, const std::string& cn = "test", bool rsa = false)
{
    std::filesystem::create_directories(dir);
    const std::string key
        = rsa ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
    const std::string command = "openssl req -x509 " + key + " -nodes -days 2 -subj /CN=" + cn
        + " -keyout " + (dir / "hostkey.pem").string() + " -out " + (dir / "hostcert.cer").string()
        + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::filesystem::copy_file(dir / "hostcert.cer", dir / "hostcertinter.cer",
        std::filesystem::copy_options::overwrite_existing);
    return {dir / "hostcert.cer", dir / "hostcertinter.cer", dir / "hostkey.pem"};
}

// A raw connection (close-on-exec, like the server's): sends bytes as given and reads what comes
// back until the peer closes or a generous receive time-out passes.
class TRawClient {
public:
    explicit TRawClient(std::uint16_t port)
        : m_socket(m_ioc)
    {
        namespace asio = boost::asio;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_socket.assign(asio::ip::tcp::v4(), fd);
        m_socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        timeval tv {30, 0};
        ::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void Send(const std::string& bytes)
    {
        boost::asio::write(m_socket, boost::asio::buffer(bytes));
    }
    // One response (headers and a Content-Length body).
    boost::beast::http::response<boost::beast::http::string_body> Response()
    {
        boost::beast::http::response<boost::beast::http::string_body> result;
        boost::beast::http::read(m_socket, m_buffer, result);
        return result;
    }
    // True when the server closed the connection (EOF or reset) without sending anything.
    bool ClosedByPeer()
    {
        char byte;
        boost::beast::error_code ec;
        const auto n = m_socket.read_some(boost::asio::buffer(&byte, 1), ec);
        return n == 0
            && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
    }

    // The same without waiting: true when the close has arrived already.
    bool ClosedByPeerAlready()
    {
        char byte;
        const auto n = ::recv(m_socket.native_handle(), &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    boost::asio::io_context m_ioc;
    boost::asio::ip::tcp::socket m_socket;
    boost::beast::flat_buffer m_buffer;
};

inline std::string Post(const std::string& target, const std::string& host,
    const std::string& extra = {}, const std::string& body = "STRING=x")
{
    std::string text = "POST " + target + " HTTP/1.1\r\n";
    if (!host.empty()) {
        text += "Host: " + host + "\r\n";
    }
    text += extra;
    text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

inline std::string HeaderOf(const boost::beast::http::response<boost::beast::http::string_body>& r,
    boost::beast::http::field field)
{
    const auto value = r[field];
    return std::string(value.data(), value.size());
}

// A server whose handler answers "/quick" at once on the loop and everything else on a worker:
// "/block" waits until released, "/echo" answers the parameter text, others "ok <document>".
class TServerFixture : public ::testing::Test {
protected:
    std::filesystem::path m_root
        = std::filesystem::temp_directory_path() / ("quillor-server-" + std::to_string(::getpid()));
    TServerOptions m_options;
    std::atomic<int> m_handled {0};
    std::vector<std::string> m_refusals;
    std::mutex m_refusalsMutex;
    std::unique_ptr<THttpServer> m_server;
    std::mutex m_blockMutex;
    std::condition_variable m_blockChanged;
    int m_blocked = 0;
    int m_done = 0; // work that has returned
    bool m_released = false;

    void SetUp() override
    {
        m_options.ServerSoftware = "test";
        m_options.OnRefused = [this](const std::string& reason) {
            std::lock_guard lock(m_refusalsMutex);
            m_refusals.push_back(reason);
        };
    }
    void TearDown() override
    {
        Release();
        if (m_server) {
            m_server->Stop();
        }
        std::filesystem::remove_all(m_root);
    }
    void StartServer(bool rsa = false)
    {
        const TTlsFiles tls = MakeCertificate(m_root, "test", rsa);
        StartOnFreePorts(2, [&](const std::vector<std::uint16_t>& ports) {
            m_options.Ports = ports;
            m_options.DefaultPort = ports[1];
            m_server = std::make_unique<THttpServer>(
                m_options, [this](THttpRequest&& request, THttpResponse& response) -> THttpWork {
                    if (request.Document == "/quick") {
                        ++m_handled;
                        response.Body = "quick";
                        return {};
                    }
                    return [this, request = std::move(request)](
                               THttpResponse& answer) { Handle(request, answer); };
                });
            m_server->Start(tls);
        });
    }
    void Handle(const THttpRequest& request, THttpResponse& response)
    {
        ++m_handled;
        if (request.Document == "/throw") {
            throw std::runtime_error("work failed");
        }
        if (request.Document == "/block") {
            std::unique_lock lock(m_blockMutex);
            ++m_blocked;
            m_blockChanged.notify_all();
            m_blockChanged.wait(lock, [this] { return m_released; });
        }
        response.Headers
            = {{"Content-Type", "text/html; charset=UTF-8"}, {"access-control-allow-origin", "*"},
                {"access-control-allow-methods", "post, options"}};
        response.Body = request.Document == "/echo" ? request.ParamText : "ok " + request.Document;
        std::lock_guard lock(m_blockMutex);
        ++m_done;
        m_blockChanged.notify_all();
    }
    // Waits until this much work has returned (work abandoned by a stop, too).
    bool WaitDone(int count)
    {
        std::unique_lock lock(m_blockMutex);
        return m_blockChanged.wait_for(
            lock, std::chrono::seconds(30), [&] { return m_done >= count; });
    }
    // Waits until this many requests are blocked in "/block".
    bool WaitBlocked(int count)
    {
        std::unique_lock lock(m_blockMutex);
        return m_blockChanged.wait_for(
            lock, std::chrono::seconds(30), [&] { return m_blocked >= count; });
    }
    void Release()
    {
        {
            std::lock_guard lock(m_blockMutex);
            m_released = true;
        }
        m_blockChanged.notify_all();
    }
    std::uint16_t PlainPort() const { return m_options.Ports[0]; }
};

} // namespace quillor::test
