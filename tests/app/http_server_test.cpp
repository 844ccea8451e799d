#include "app/http_server.h"
#include "loopback_ports.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <openssl/x509.h>

using namespace quillor;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A self-signed certificate and key named by its common name.
TTlsFiles makeCertificate(const std::filesystem::path& dir, const std::string& cn)
{
    std::filesystem::create_directories(dir);
    const std::string command
        = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN="
        + cn + " -keyout " + (dir / "hostkey.pem").string() + " -out "
        + (dir / "hostcert.cer").string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::filesystem::copy_file(dir / "hostcert.cer", dir / "hostcertinter.cer");
    return {dir / "hostcert.cer", dir / "hostcertinter.cer", dir / "hostkey.pem"};
}

class TlsClient {
public:
    explicit TlsClient(std::uint16_t port)
        : m_context(asio::ssl::context::tls_client)
        , m_stream(m_ioc, m_context)
    {
        m_stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        m_stream.handshake(asio::ssl::stream_base::client);
    }
    std::string peerName()
    {
        X509* cert = SSL_get1_peer_certificate(m_stream.native_handle());
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
        X509_free(cert);
        return name;
    }
    std::string post(const std::string& target)
    {
        http::request<http::string_body> request(http::verb::post, target, 11);
        request.set(http::field::host, "127.0.0.1");
        request.prepare_payload();
        http::write(m_stream, request);
        http::response<http::string_body> response;
        http::read(m_stream, m_buffer, response);
        return response.body();
    }

private:
    asio::io_context m_ioc;
    asio::ssl::context m_context;
    asio::ssl::stream<tcp::socket> m_stream;
    beast::flat_buffer m_buffer;
};

} // namespace

class TlsReload : public ::testing::Test {
protected:
    std::filesystem::path root
        = std::filesystem::temp_directory_path() / ("quillor-tls-" + std::to_string(::getpid()));
    void TearDown() override { std::filesystem::remove_all(root); }
};

TEST_F(TlsReload, NewConnectionsGetTheNewFilesOldOnesKeepWorking)
{
    const TTlsFiles first = makeCertificate(root / "a", "first");
    const TTlsFiles second = makeCertificate(root / "b", "second");
    TServerOptions options;
    options.ServerSoftware = "test";
    std::unique_ptr<THttpServer> started;
    test::StartOnFreePorts(1, [&](const std::vector<std::uint16_t>& ports) {
        options.Ports = ports;
        options.DefaultPort = ports[0];
        started = std::make_unique<THttpServer>(
            options, [](const THttpRequest& request, THttpResponse& response) {
                response.Body = request.Document + (request.Tls ? " tls" : " plain");
            });
        started->Start(first);
    });
    THttpServer& server = *started;

    TlsClient old(options.DefaultPort);
    EXPECT_EQ(old.peerName(), "first");
    server.ReloadTls(second);
    TlsClient fresh(options.DefaultPort);
    EXPECT_EQ(fresh.peerName(), "second");
    EXPECT_EQ(old.post("/old"), "/old tls");
    EXPECT_EQ(fresh.post("/new"), "/new tls");

    // A key that does not match its certificate is refused; the current files stay.
    TTlsFiles mismatched = second;
    mismatched.Key = first.Key;
    EXPECT_THROW(server.ReloadTls(mismatched), std::runtime_error);
    TTlsFiles missing = second;
    missing.Chain = root / "none.cer";
    EXPECT_THROW(server.ReloadTls(missing), std::runtime_error);
    TlsClient after(options.DefaultPort);
    EXPECT_EQ(after.peerName(), "second");
    server.Stop();
    EXPECT_FALSE(server.Active());
}

TEST_F(TlsReload, StartFailsCleanlyAndReleasesThePorts)
{
    const TTlsFiles files = makeCertificate(root / "a", "first");
    TServerOptions options;
    const std::uint16_t port = test::FreePorts(1)[0];
    options.Ports = {port, port}; // the second binding fails
    options.DefaultPort = port;
    THttpServer server(options, [](const THttpRequest&, THttpResponse&) {});
    try {
        server.Start(files);
        FAIL() << "binding a port twice must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(
            std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(server.Active());
    options.Ports = {port};
    THttpServer again(options, [](const THttpRequest&, THttpResponse&) {});
    EXPECT_NO_THROW(again.Start(files));
}
