// Who may reach the listener and how much it takes: Host and Origin checks, loopback binding, TLS
// versions and suites, body and connection limits, stalled clients.

#include "app/http_server.h"
#include "app/request_guard.h"
#include "app/settings.h"
#include "loopback_ports.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using namespace quillor;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

TEST(RequestGuard, LoopbackHostNames)
{
    const struct {
        const char* host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:7755", true},
        {"localhost", true},
        {"LocalHost:7756", true},
        {"[::1]", true},
        {"[::1]:7756", true},
        {" 127.0.0.1:7755 ", true},
        {"", false},
        {"evil.example", false},
        {"evil.example:7755", false},
        {"127.0.0.1.evil.example", false},
        {"localhost.", false},
        {"localhost:", false},
        {"localhost:77x", false},
        {"127.0.0.2", false},
        {"[::1]x", false},
        {"[::1", false},
        {"127.0.0.1@evil.example", false},
        {"0.0.0.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << "'" << c.host << "'";
    }
}

TEST(RequestGuard, OriginListAndDecision)
{
    EXPECT_TRUE(ParseOriginList("").empty());
    EXPECT_TRUE(ParseOriginList(" , ; ").empty());
    const auto list
        = ParseOriginList("https://Trade.Example/, http://localhost:8080;https://b.example");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], "https://trade.example");

    EXPECT_TRUE(IsOriginAllowed(list, "https://trade.example"));
    EXPECT_TRUE(IsOriginAllowed(list, "HTTPS://TRADE.EXAMPLE"));
    EXPECT_TRUE(IsOriginAllowed(list, "http://localhost:8080"));
    EXPECT_FALSE(IsOriginAllowed(list, "https://trade.example:444"));
    EXPECT_FALSE(IsOriginAllowed(list, "http://trade.example"));
    EXPECT_FALSE(IsOriginAllowed(list, "https://trade.example.evil"));
    EXPECT_FALSE(IsOriginAllowed(list, "null"));
    EXPECT_FALSE(IsOriginAllowed(list, ""));

    // Without a list any origin (or none) is served; the Host check holds regardless.
    EXPECT_TRUE(CheckRequestOrigin({}, "127.0.0.1:7755", std::nullopt).Allowed);
    EXPECT_TRUE(CheckRequestOrigin({}, "localhost", "https://anything.example").Allowed);
    EXPECT_TRUE(CheckRequestOrigin({}, std::nullopt, std::nullopt).Allowed);
    EXPECT_FALSE(CheckRequestOrigin({}, "", std::nullopt).Allowed);
    EXPECT_FALSE(
        CheckRequestOrigin({}, "rebound.example:7755", "http://rebound.example:7755").Allowed);
    EXPECT_FALSE(CheckRequestOrigin(list, "127.0.0.1", std::nullopt).Allowed);
    EXPECT_FALSE(CheckRequestOrigin(list, "127.0.0.1", "https://other.example").Allowed);
    EXPECT_TRUE(CheckRequestOrigin(list, "127.0.0.1", "https://b.example").Allowed);
}

TEST(RequestGuard, SettingsFromTheIniFile)
{
    const auto path = std::filesystem::temp_directory_path()
        / ("quillor-guard-" + std::to_string(::getpid()) + ".ini");
    {
        std::ofstream out(path);
        out << "[OPTIONS]\nallowedorigins=https://a.example, https://b.example/\nmaxbodymb=3\n"
               "maxconnections=7\n";
    }
    const TSettings set = ReadSettings(path);
    std::filesystem::remove(path);
    EXPECT_EQ(
        set.AllowedOrigins, (std::vector<std::string> {"https://a.example", "https://b.example"}));
    EXPECT_EQ(set.MaxBodyMb, 3u);
    EXPECT_EQ(set.MaxConnections, 7u);

    const TSettings defaults = ReadSettings(path); // the file is gone
    EXPECT_TRUE(defaults.AllowedOrigins.empty());
    EXPECT_GE(defaults.MaxBodyMb * 1024 * 1024, 1400ull * 1024 * 1024); // 1 GiB of files in Base64
    EXPECT_GT(defaults.MaxConnections, 100u);
}

namespace {

TTlsFiles makeCertificate(const std::filesystem::path& dir)
{
    std::filesystem::create_directories(dir);
    const std::string command = "openssl req -x509 -newkey rsa:2048 "
                                "-nodes -days 2 -subj /CN=guard -keyout "
        + (dir / "hostkey.pem").string() + " -out " + (dir / "hostcert.cer").string()
        + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::filesystem::copy_file(dir / "hostcert.cer", dir / "hostcertinter.cer",
        std::filesystem::copy_options::overwrite_existing);
    return {dir / "hostcert.cer", dir / "hostcertinter.cer", dir / "hostkey.pem"};
}

// A raw connection: sends bytes as given and reads what comes back until the peer closes or a
// generous receive time-out passes.
class RawClient {
public:
    explicit RawClient(std::uint16_t port)
        : m_socket(m_ioc)
    {
        m_socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        timeval tv {30, 0};
        ::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void send(const std::string& bytes) { asio::write(m_socket, asio::buffer(bytes)); }
    // One response (headers and a Content-Length body).
    http::response<http::string_body> response()
    {
        http::response<http::string_body> result;
        http::read(m_socket, m_buffer, result);
        return result;
    }
    // True when the server closed the connection (EOF or reset) without sending anything.
    bool closedByPeer()
    {
        char byte;
        beast::error_code ec;
        const auto n = m_socket.read_some(asio::buffer(&byte, 1), ec);
        return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
    }

private:
    asio::io_context m_ioc;
    tcp::socket m_socket;
    beast::flat_buffer m_buffer;
};

std::string post(const std::string& target, const std::string& host, const std::string& extra = {},
    const std::string& body = "STRING=x")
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

std::chrono::nanoseconds threadCpuTime()
{
    timespec used {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

std::size_t threadCount()
{
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"),
            std::filesystem::directory_iterator {}));
}

std::string header(const http::response<http::string_body>& response, http::field field)
{
    const auto value = response[field];
    return std::string(value.data(), value.size());
}

class GuardedServer : public ::testing::Test {
protected:
    std::filesystem::path root
        = std::filesystem::temp_directory_path() / ("quillor-guard-" + std::to_string(::getpid()));
    TServerOptions options;
    std::atomic<int> handled {0};
    std::vector<std::string> refusals;
    std::mutex refusalsMutex;
    std::unique_ptr<THttpServer> server;
    // Requests to /block wait here until released.
    std::mutex blockMutex;
    std::condition_variable blockChanged;
    int blocked = 0;
    bool released = false;

    void SetUp() override
    {
        options.ServerSoftware = "guard";
        options.OnRefused = [this](const std::string& reason) {
            std::lock_guard lock(refusalsMutex);
            refusals.push_back(reason);
        };
    }
    void start()
    {
        const TTlsFiles tls = makeCertificate(root);
        test::StartOnFreePorts(2, [&](const std::vector<std::uint16_t>& ports) {
            options.Ports = ports;
            options.DefaultPort = ports[1];
            server = std::make_unique<THttpServer>(
                options, [this](const THttpRequest& request, THttpResponse& response) {
                    handle(request, response);
                });
            server->Start(tls);
        });
    }
    void handle(const THttpRequest& request, THttpResponse& response)
    {
        ++handled;
        if (request.Document == "/slow") {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (request.Document == "/spin") {
            // Computes for a while: busy, but not blocked.
            const auto until = threadCpuTime() + std::chrono::milliseconds(150);
            while (threadCpuTime() < until) { }
        }
        if (request.Document == "/block") {
            std::unique_lock lock(blockMutex);
            ++blocked;
            blockChanged.notify_all();
            blockChanged.wait(lock, [this] { return released; });
        }
        response.Headers
            = {{"Content-Type", "text/html; charset=UTF-8"}, {"access-control-allow-origin", "*"},
                {"access-control-allow-methods", "post, options"}};
        response.Body = request.Document == "/echo" ? request.ParamText : "ok " + request.Document;
    }
    void TearDown() override
    {
        if (server) {
            server->Stop();
        }
        std::filesystem::remove_all(root);
    }
    std::uint16_t plainPort() const { return options.Ports[0]; }
};

} // namespace

TEST_F(GuardedServer, ForeignHostIsRefusedBeforeTheHandler)
{
    start();
    const struct {
        std::string request;
        unsigned status;
    } cases[] = {
        {post("/GETCERTS", "127.0.0.1:" + std::to_string(plainPort())), 200},
        {post("/GETCERTS", "localhost"), 200},
        {post("/GETCERTS", "rebound.example:" + std::to_string(plainPort())), 403},
        {post("/GETCERTS", ""), 200}, // no Host at all: an HTTP/1.0 client, never a browser
        {post("/GETCERTS", "127.0.0.1", "Host: evil.example\r\n"), 403}, // two Host headers
        {"OPTIONS /GETCERTS HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
    };
    int expectedHandled = 0;
    for (const auto& c : cases) {
        RawClient client(plainPort());
        client.send(c.request);
        const auto response = client.response();
        EXPECT_EQ(response.result_int(), c.status) << c.request;
        if (c.status == 403) {
            EXPECT_TRUE(response.body().empty());
            EXPECT_EQ(response.count("access-control-allow-origin"), 0u);
        } else {
            ++expectedHandled;
        }
    }
    EXPECT_EQ(handled, expectedHandled);
    std::lock_guard lock(refusalsMutex);
    ASSERT_EQ(refusals.size(), 3u);
    EXPECT_NE(refusals[0].find("rebound.example"), std::string::npos);
}

TEST_F(GuardedServer, AllowListRefusesOthersAndEchoesTheListedOrigin)
{
    options.AllowedOrigins = ParseOriginList("https://trade.example");
    start();
    {
        RawClient client(plainPort());
        client.send(post("/X", "127.0.0.1", "Origin: https://trade.example\r\n"));
        const auto response = client.response();
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(
            header(response, http::field::access_control_allow_origin), "https://trade.example");
        EXPECT_EQ(response.count(http::field::access_control_allow_origin), 1u);
        EXPECT_EQ(header(response, http::field::access_control_allow_methods), "post, options");
    }
    for (const std::string& extra : {std::string(), std::string("Origin: https://evil.example\r\n"),
             std::string("Origin: null\r\n"),
             std::string("Origin: https://trade.example\r\nOrigin: https://evil.example\r\n")}) {
        RawClient client(plainPort());
        client.send(post("/X", "127.0.0.1", extra));
        const auto response = client.response();
        EXPECT_EQ(response.result_int(), 403) << extra;
        EXPECT_TRUE(response.body().empty());
    }
    EXPECT_EQ(handled, 1);
}

TEST_F(GuardedServer, WithoutAListEveryOriginGetsTheStar)
{
    start();
    RawClient client(plainPort());
    client.send(post("/X", "127.0.0.1", "Origin: https://any.example\r\n"));
    const auto response = client.response();
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(header(response, http::field::access_control_allow_origin), "*");
}

TEST_F(GuardedServer, ListensOnLoopbackOnly)
{
    start();
    // Every listening socket of this process on our ports, from the kernel's own tables.
    int found = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            const unsigned port = std::stoul(local.substr(colon + 1), nullptr, 16);
            if (state != "0A" || (port != options.Ports[0] && port != options.Ports[1])) {
                continue;
            }
            ++found;
            EXPECT_EQ(local.substr(0, colon), "0100007F") << table << ": " << line;
        }
    }
    EXPECT_EQ(found, 2);
}

TEST_F(GuardedServer, OversizedBodyGets413WithoutBeingRead)
{
    options.BodyLimit = 1024;
    start();
    RawClient client(plainPort());
    // Only the header is sent: the answer must come without waiting for the announced body.
    client.send("POST /X HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                "application/x-www-form-urlencoded\r\nContent-Length: 1073741824\r\n\r\n");
    const auto response = client.response();
    EXPECT_EQ(response.result_int(), 413);
    EXPECT_TRUE(response.body().empty());
    EXPECT_EQ(handled, 0);

    RawClient fits(plainPort());
    fits.send(post("/X", "127.0.0.1", {}, std::string(1000, 'a')));
    EXPECT_EQ(fits.response().result_int(), 200);
}

TEST_F(GuardedServer, BodiesArriveWholeHoweverTheyAreFramedOrCut)
{
    start();
    // Larger than one read of the listener, with every byte value that a form body can hold.
    std::string large(600 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(0x20 + i % 95);
    }
    RawClient client(plainPort()); // one keep-alive connection for all of them
    const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\n";
    for (const std::string& body : {std::string("STRING=x"), large, std::string()}) {
        // Content-Length, sent in three pieces that cut the head and the body anywhere.
        const std::string whole
            = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        client.send(whole.substr(0, 20));
        client.send(whole.substr(20, whole.size() / 2));
        client.send(whole.substr(20 + whole.size() / 2));
        EXPECT_EQ(client.response().body(), body);

        // Chunked: no length is known before the last chunk.
        std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += 70000) {
            const std::string piece = body.substr(at, 70000);
            std::ostringstream size;
            size << std::hex << piece.size();
            chunked += size.str() + "\r\n" + piece + "\r\n";
        }
        chunked += "0\r\n\r\n";
        client.send(chunked);
        EXPECT_EQ(client.response().body(), body);
    }
}

TEST_F(GuardedServer, ConnectionsBeyondTheLimitWaitAndTheServedOnesGoOn)
{
    options.MaxConnections = 2;
    start();
    RawClient first(plainPort());
    RawClient second(plainPort());
    first.send(post("/a", "127.0.0.1"));
    EXPECT_EQ(first.response().body(), "ok /a");
    second.send(post("/b", "127.0.0.1"));
    EXPECT_EQ(second.response().body(), "ok /b");

    // The third connection is queued by the kernel, not served, while both others stay open.
    RawClient third(plainPort());
    third.send(post("/c", "127.0.0.1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(handled, 2);
    // The served connections keep working.
    first.send(post("/a2", "127.0.0.1"));
    EXPECT_EQ(first.response().body(), "ok /a2");

    // When one closes, the waiting one is served.
    second.send(
        "POST /bye HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(second.response().result_int(), 200);
    EXPECT_EQ(third.response().body(), "ok /c");
}

TEST_F(GuardedServer, HandlersThatBlockEveryThreadDoNotHoldUpOtherConnections)
{
    start();
    const std::size_t threadsBefore = threadCount();
    // More blocked requests than the server starts threads with.
    const int blockers = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 2;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < blockers; ++i) {
        clients.push_back(std::make_unique<RawClient>(plainPort()));
        clients.back()->send(post("/block", "127.0.0.1"));
    }
    {
        std::unique_lock lock(blockMutex);
        ASSERT_TRUE(blockChanged.wait_for(
            lock, std::chrono::seconds(20), [&] { return blocked == blockers; }));
    }
    RawClient other(plainPort());
    other.send(post("/free", "127.0.0.1"));
    EXPECT_EQ(other.response().body(), "ok /free");
    // The blocked connections were kept open and get their answers once released.
    {
        std::lock_guard lock(blockMutex);
        released = true;
    }
    blockChanged.notify_all();
    for (auto& client : clients) {
        EXPECT_EQ(client->response().body(), "ok /block");
    }
    // The threads added for them end once nothing waits any more.
    EXPECT_GT(threadCount(), threadsBefore);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (threadCount() > threadsBefore && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(threadCount(), threadsBefore);
}

TEST_F(GuardedServer, HandlersThatComputeStartNoThreads)
{
    start();
    const std::size_t threadsBefore = threadCount();
    // Every thread busy computing, with more requests queued behind: more threads would only take
    // turns on the same cores.
    const int clients = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 2;
    std::vector<std::unique_ptr<RawClient>> connections;
    for (int i = 0; i < clients; ++i) {
        connections.push_back(std::make_unique<RawClient>(plainPort()));
    }
    std::size_t peak = threadsBefore;
    for (int round = 0; round < 3; ++round) {
        for (auto& connection : connections) {
            connection->send(post("/spin", "127.0.0.1"));
        }
        for (auto& connection : connections) {
            EXPECT_EQ(connection->response().body(), "ok /spin");
            peak = std::max(peak, threadCount());
        }
    }
    // One at most, for a thread that could not get a core for a while on a loaded machine.
    EXPECT_LE(peak, threadsBefore + 1);
}

TEST_F(GuardedServer, StalledClientIsDropped)
{
    options.ReadTimeout = std::chrono::seconds(1);
    options.IdleTimeout = std::chrono::seconds(1);
    start();
    RawClient partial(plainPort());
    partial.send("POST /X HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(partial.closedByPeer());
    RawClient silent(plainPort());
    EXPECT_TRUE(silent.closedByPeer());
    EXPECT_EQ(handled, 0);
}

namespace {

// True when a TLS handshake with the given client limits succeeds.
bool handshake(std::uint16_t port, int minVersion, int maxVersion, const char* ciphers)
{
    asio::io_context ioc;
    asio::ssl::context context(asio::ssl::context::tls_client);
    SSL_CTX* ctx = context.native_handle();
    SSL_CTX_set_min_proto_version(ctx, minVersion);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    // Security level 0: the client itself must not be what rules the old versions out.
    SSL_CTX_set_cipher_list(ctx, (std::string(ciphers) + ":@SECLEVEL=0").c_str());
    asio::ssl::stream<tcp::socket> stream(ioc, context);
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    return !ec;
}

} // namespace

TEST_F(GuardedServer, OnlyModernTlsWithForwardSecretAeadSuites)
{
    start();
    const std::uint16_t port = options.DefaultPort;
    EXPECT_TRUE(handshake(port, TLS1_3_VERSION, TLS1_3_VERSION, "DEFAULT"));
    EXPECT_TRUE(handshake(port, TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256"));
    EXPECT_TRUE(handshake(port, TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305"));
    EXPECT_FALSE(handshake(port, TLS1_VERSION, TLS1_VERSION, "ALL"));
    EXPECT_FALSE(handshake(port, TLS1_1_VERSION, TLS1_1_VERSION, "ALL"));
    // Forward secret but not AEAD, and AEAD but not forward secret.
    EXPECT_FALSE(handshake(port, TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256"));
    EXPECT_FALSE(handshake(port, TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA"));
    EXPECT_FALSE(handshake(port, TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256"));
}

TEST_F(GuardedServer, FinishedConnectionsReleaseTheirDescriptors)
{
    start();
    const auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
            std::filesystem::directory_iterator {});
    };
    // Settle: the start-up connections of other tests are gone.
    const auto before = openDescriptors();
    {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 20; ++i) {
            clients.push_back(std::make_unique<RawClient>(plainPort()));
            clients.back()->send(post("/x", "127.0.0.1"));
            EXPECT_EQ(clients.back()->response().result_int(), 200);
        }
    }
    // No further connection arrives: the finished ones must still give their descriptors back.
    auto after = openDescriptors();
    for (int i = 0; i < 200 && after > before + 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = openDescriptors();
    }
    EXPECT_LE(after, before + 2);
}
