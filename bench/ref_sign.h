#pragma once
// What the signing references share, straight on OpenSSL: the C handles' owners, a whole file, the
// detached CMS signature every reference makes (SHA-256, signer certificate, signing time), and the
// software container's way to it (the encrypted PKCS #8 key read and decrypted with the password).
// The references stay programs of their own: nothing here comes from the agent.

#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <string_view>

namespace quillor::bench {

template <auto Free> struct TFree {
    template <typename T> void operator()(T* p) const { Free(p); }
};
template <typename T, auto Free> using TPtr = std::unique_ptr<T, TFree<Free>>;

std::string ReadFile(const std::string& path);

// The DER of a detached CMS signature of data. Throws std::runtime_error on failure.
std::string CmsSign(X509* cert, EVP_PKEY* key, std::string_view data);

// Reads the container's key and certificate, decrypts the key, signs data.
std::string SignWithContainerKey(const std::string& keyFile, const std::string& certFile,
    const std::string& password, std::string_view data);

} // namespace quillor::bench
