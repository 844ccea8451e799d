// CryptoService answer documents: the common check, certificate records and the five operation
// answers, read from whatever bytes the service sends.

#include "cryptoservice/responses.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quillor;
    const ByteArray xml(reinterpret_cast<const char*>(data), size);
    const auto length = static_cast<std::int32_t>(size);
    const TResponseManager manager;
    std::string message;

    TArrayCertificateInfo certificates;
    manager.XmlBufWithCertificatesToCertificateList(xml, length, certificates, message);
    ByteArray signature;
    TCertificateInfo certificate;
    manager.GetSignatureAndCertificateInfoFromXmlBuff(xml, length, signature, certificate, message);
    TVerifyInfo verify;
    TCertificateInfo signer;
    manager.GetVerifyInfoAndCertificateInfoFromXmlBuff(xml, length, verify, signer, message);
    ByteArray soap;
    manager.GetSoapFromXmlBuff(xml, length, soap, message);
    ByteArray iap;
    std::string signKey, cryptKey;
    manager.GetIapFromXmlBuff(xml, length, iap, signKey, cryptKey, message);
    // A size field smaller than the buffer (the transport reports both).
    if (size > 2) {
        manager.XmlBufWithCertificatesToCertificateList(xml, length / 2, certificates, message);
    }
    return 0;
}
