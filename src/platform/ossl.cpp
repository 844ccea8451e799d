#include "platform/ossl.h"

#include "platform/lasterror.h"

#include <array>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace quillor::platform {

TX509Ptr X509FromDer(std::string_view der)
{
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    TX509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        ERR_clear_error(); // callers set the code that bytes which are not a certificate mean
        return nullptr;
    }
    return cert;
}

TX509Ptr X509FromPemOrDer(std::string_view bytes)
{
    TBioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    TX509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error(); // not PEM: a probe, DER is tried next
    return cert ? std::move(cert) : X509FromDer(bytes);
}

std::string X509ToDer(const X509* cert)
{
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    const TOsslBytes owner(der);
    if (n <= 0) {
        return {};
    }
    return std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
}

std::string TakeOpenSslErrors()
{
    std::string text;
    const char* file = nullptr;
    int line = 0;
    const char* function = nullptr;
    const char* data = nullptr;
    int flags = 0;
    while (const unsigned long code = ERR_get_error_all(&file, &line, &function, &data, &flags)) {
        std::array<char, 256> entry {};
        ERR_error_string_n(code, entry.data(), entry.size());
        if (!text.empty()) {
            text += "; ";
        }
        text += entry.data();
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
            text += " (";
            text += data;
            text += ")";
        }
    }
    return text;
}

bool FailOpenSsl(std::uint32_t code, std::string_view what)
{
    std::string reason(what);
    if (std::string queue = TakeOpenSslErrors(); !queue.empty()) {
        reason += ": " + queue;
    }
    SetLastErrorCode(code, std::move(reason));
    return false;
}

EOpenSslError::EOpenSslError(const std::string& what)
    : std::runtime_error([&what] {
        const std::string queue = TakeOpenSslErrors();
        return queue.empty() ? what : what + " (" + queue + ")";
    }())
{
}

} // namespace quillor::platform
