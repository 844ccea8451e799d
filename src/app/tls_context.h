#pragma once
// The TLS side of the listener: the server's certificate, chain and key loaded into an OpenSSL
// context (TLS 1.2 and 1.3, forward-secret AEAD suites, no client certificates), and the context
// that new connections take, which the security-package check may replace while connections run.

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <mutex>

namespace quillor {

struct TTlsFiles {
    std::filesystem::path Certificate; // hostcert.cer (PEM or DER)
    std::filesystem::path Chain; // hostcertinter.cer (PEM or DER)
    std::filesystem::path Key; // hostkey.pem (PEM, unencrypted)
};

// Throws std::runtime_error naming the file and OpenSSL's reason when a file does not load or the
// key does not match the certificate.
std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const TTlsFiles& files);

class TTlsContext {
public:
    // The context for a new connection; the connection keeps it while it lives.
    std::shared_ptr<boost::asio::ssl::context> Current() const;
    // Loads the files; on failure throws and keeps the current context.
    void Load(const TTlsFiles& files);

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<boost::asio::ssl::context> m_context;
};

} // namespace quillor
