// Certificate decoding of arbitrary DER: the engine's rules (names in two notations, extensions,
// serial number, public key, validity) as GETCERTS and the verification path apply them.

#include "engine/certinfo.h"
#include "engine/simplesignverify.h"
#include "platform/certdecode.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quillor;
    using namespace quillor::platform;
    static TSimpleSignVerify engine;
    const std::string der(reinterpret_cast<const char*>(data), size);
    try {
        TCertInfo info;
        engine.GetCertificateInfoFromStream(der, info);
    } catch (const std::exception&) {
        // Not a certificate: an ordinary failure.
    }
    const unsigned char* p = data;
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(size))) {
        try {
            TCertInfo info;
            engine.GetCertificateInfoFromContext(cert, &info);
        } catch (const std::exception&) {
        }
        std::string text;
        certNameToStr(X509_get_subject_name(cert), 0, text);
        serialNumberLittleEndian(cert);
        publicKeyBits(cert);
        hashPublicKeyInfo(cert, text);
        UtcFields fields {};
        notBefore(cert, fields);
        notAfter(cert, fields);
        for (const auto& extension : extensions(cert)) {
            formatObject(extension.oid, extension.value, text);
        }
        X509_free(cert);
    }
    // Loose values as extensions carry them.
    std::string text;
    decodeUnicodeAnyString(der, text);
    formatObject("2.5.29.17", der, text);
    formatObject("1.3.6.1.4.1.12656.104.3", der, text);
    ERR_clear_error();
    return 0;
}
