#include "app/tls_context.h"

#include "common/files.h"
#include "platform/ossl.h"

#include <cerrno>
#include <cstring>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdexcept>
#include <string>

namespace quillor {

namespace {

using TBioPtr = platform::TBioPtr;
using TX509Ptr = platform::TX509Ptr;
using TKeyPtr = platform::TEvpPkeyPtr;

// The OpenSSL error queue as text (emptied).
std::string OpenSslReason()
{
    std::string reason = platform::TakeOpenSslErrors();
    return reason.empty() ? "unknown error" : reason;
}

std::string ReadFile(const std::filesystem::path& path, const std::string& what)
{
    // Through a close-on-exec descriptor: a program started meanwhile inherits nothing.
    auto content = ReadWholeFile(path);
    if (!content) {
        throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
    }
    return std::move(*content);
}

// A certificate in PEM or DER.
TX509Ptr LoadCertificate(const std::filesystem::path& path, const std::string& what)
{
    TX509Ptr certificate = platform::X509FromPemOrDer(ReadFile(path, what));
    if (!certificate) {
        throw std::runtime_error(what + " " + path.string() + ": no certificate in PEM or DER");
    }
    return certificate;
}

} // namespace

std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const TTlsFiles& files)
{
    auto context
        = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    // TLS 1.2 and 1.3 only, forward-secret AEAD suites; no client certificate is asked for.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20") != 1) {
        throw std::runtime_error("TLS cipher list: " + OpenSslReason());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

    TX509Ptr certificate = LoadCertificate(files.Certificate, "Could not load certificate");
    if (SSL_CTX_use_certificate(ctx, certificate.get()) != 1) {
        throw std::runtime_error(
            "Could not load certificate " + files.Certificate.string() + ": " + OpenSslReason());
    }
    TX509Ptr chain = LoadCertificate(files.Chain, "Could not load root certificate");
    if (X509_cmp(chain.get(), certificate.get()) != 0
        && SSL_CTX_add1_chain_cert(ctx, chain.get()) != 1) {
        throw std::runtime_error(
            "Could not load root certificate " + files.Chain.string() + ": " + OpenSslReason());
    }
    const std::string keyBytes = ReadFile(files.Key, "Could not load key");
    ERR_clear_error(); // only the key's own failure is its reason
    TBioPtr bio(BIO_new_mem_buf(keyBytes.data(), static_cast<int>(keyBytes.size())));
    // An empty passphrase callback: an encrypted key fails instead of prompting on a terminal.
    TKeyPtr key(PEM_read_bio_PrivateKey(
        bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
        throw std::runtime_error(
            "Could not load key " + files.Key.string() + ": " + OpenSslReason());
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        throw std::runtime_error("Key " + files.Key.string() + " does not match certificate "
            + files.Certificate.string() + ": " + OpenSslReason());
    }
    return context;
}

std::shared_ptr<boost::asio::ssl::context> TTlsContext::Current() const
{
    std::lock_guard lock(m_mutex);
    return m_context;
}

void TTlsContext::Load(const TTlsFiles& files)
{
    auto context = MakeTlsContext(files);
    std::lock_guard lock(m_mutex);
    m_context = std::move(context);
}

} // namespace quillor
