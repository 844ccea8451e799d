#include "platform/ossl.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace quillor::platform {

X509Ptr x509FromDer(std::string_view der)
{
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        ERR_clear_error();
        return nullptr;
    }
    return cert;
}

X509Ptr x509FromPemOrDer(std::string_view bytes)
{
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return cert ? std::move(cert) : x509FromDer(bytes);
}

std::string x509ToDer(const X509* cert)
{
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    const OsslBytes owner(der);
    if (n <= 0) {
        return {};
    }
    return std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
}

} // namespace quillor::platform
