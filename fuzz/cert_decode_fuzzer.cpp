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
        CertNameToStr(X509_get_subject_name(cert), 0, text);
        SerialNumberLittleEndian(cert);
        PublicKeyBits(cert);
        HashPublicKeyInfo(cert, text);
        TUtcFields fields {};
        NotBefore(cert, fields);
        NotAfter(cert, fields);
        for (const auto& extension : Extensions(cert)) {
            FormatObject(extension.oid, extension.Value, text);
        }
        X509_free(cert);
    }
    // Loose values as extensions carry them.
    std::string text;
    DecodeUnicodeAnyString(der, text);
    FormatObject("2.5.29.17", der, text);
    FormatObject("1.3.6.1.4.1.12656.104.3", der, text);
    ERR_clear_error();
    return 0;
}
