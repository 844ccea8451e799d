// The TLS port: certificate files replaced while connections run, and only modern protocol
// versions and suites.

#include "server_fixture.h"

#include <boost/asio/ssl.hpp>
#include <openssl/x509.h>

using namespace quillor;
using namespace quillor::test;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using TTcp = asio::ip::tcp;

namespace {

class TTlsClient {
public:
    explicit TTlsClient(std::uint16_t port)
        : m_context(asio::ssl::context::tls_client)
        , m_stream(m_ioc, m_context)
    {
        m_stream.next_layer().connect(TTcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        m_stream.handshake(asio::ssl::stream_base::client);
    }
    std::string PeerName()
    {
        X509* cert = SSL_get1_peer_certificate(m_stream.native_handle());
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
        X509_free(cert);
        return name;
    }
    std::string Post(const std::string& target)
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
    asio::ssl::stream<TTcp::socket> m_stream;
    beast::flat_buffer m_buffer;
};

// True when a TLS handshake with the given client limits succeeds.
bool Handshake(std::uint16_t port, int minVersion, int maxVersion, const char* ciphers)
{
    asio::io_context ioc;
    asio::ssl::context context(asio::ssl::context::tls_client);
    SSL_CTX* ctx = context.native_handle();
    SSL_CTX_set_min_proto_version(ctx, minVersion);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    // Security level 0: the client itself must not be what rules the old versions out.
    SSL_CTX_set_cipher_list(ctx, (std::string(ciphers) + ":@SECLEVEL=0").c_str());
    asio::ssl::stream<TTcp::socket> stream(ioc, context);
    stream.next_layer().connect(TTcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    return !ec;
}

class TlsPort : public TServerFixture { };

} // namespace

class TlsReload : public ::testing::Test {
protected:
    std::filesystem::path m_root
        = std::filesystem::temp_directory_path() / ("quillor-tls-" + std::to_string(::getpid()));
    void TearDown() override { std::filesystem::remove_all(m_root); }
};

TEST_F(TlsReload, NewConnectionsGetTheNewFilesOldOnesKeepWorking)
{
    const TTlsFiles first = MakeCertificate(m_root / "a", "first");
    const TTlsFiles second = MakeCertificate(m_root / "b", "second");
    TServerOptions options;
    options.ServerSoftware = "test";
    std::unique_ptr<THttpServer> started;
    StartOnFreePorts(1, [&](const std::vector<std::uint16_t>& ports) {
        options.Ports = ports;
        options.DefaultPort = ports[0];
        started = std::make_unique<THttpServer>(
            options, OnWorker([](THttpRequest&& request, THttpResponse& response) {
                response.Body = request.Document + (request.Tls ? " tls" : " plain");
            }));
        started->Start(first);
    });
    THttpServer& server = *started;

    TTlsClient old(options.DefaultPort);
    EXPECT_EQ(old.PeerName(), "first");
    server.ReloadTls(second);
    TTlsClient fresh(options.DefaultPort);
    EXPECT_EQ(fresh.PeerName(), "second");
    EXPECT_EQ(old.Post("/old"), "/old tls");
    EXPECT_EQ(fresh.Post("/new"), "/new tls");

    // A key that does not match its certificate is refused; the current files stay.
    TTlsFiles mismatched = second;
    mismatched.Key = first.Key;
    EXPECT_THROW(server.ReloadTls(mismatched), std::runtime_error);
    TTlsFiles missing = second;
    missing.Chain = m_root / "none.cer";
    EXPECT_THROW(server.ReloadTls(missing), std::runtime_error);
    TTlsClient after(options.DefaultPort);
    EXPECT_EQ(after.PeerName(), "second");
    server.Stop();
    EXPECT_FALSE(server.Active());
}

TEST_F(TlsPort, OnlyModernTlsWithForwardSecretAeadSuites)
{
    StartServer(true);
    const std::uint16_t port = m_options.DefaultPort;
    EXPECT_TRUE(Handshake(port, TLS1_3_VERSION, TLS1_3_VERSION, "DEFAULT"));
    EXPECT_TRUE(Handshake(port, TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256"));
    EXPECT_TRUE(Handshake(port, TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305"));
    EXPECT_FALSE(Handshake(port, TLS1_VERSION, TLS1_VERSION, "ALL"));
    EXPECT_FALSE(Handshake(port, TLS1_1_VERSION, TLS1_1_VERSION, "ALL"));
    // Forward secret but not AEAD, and AEAD but not forward secret.
    EXPECT_FALSE(Handshake(port, TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256"));
    EXPECT_FALSE(Handshake(port, TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA"));
    EXPECT_FALSE(Handshake(port, TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256"));
}
