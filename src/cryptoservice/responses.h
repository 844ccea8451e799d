#pragma once
// Reading CryptoService's answer documents: the common check (error reports included), the
// certificate elements and the five operation answers.

#include "cryptoservice/cryptoservice.h"

#include <pugixml.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quillor {

class TResponseManager {
public:
    bool XmlBufWithCertificatesToCertificateList(const ByteArray& xmlBufferWithCertificates,
        std::int32_t sizeXmlBuffer, TArrayCertificateInfo& ACetificateList,
        std::string& AErrorMessage) const;
    // The signature's 8-bit text is appended to ASignature.
    bool GetSignatureAndCertificateInfoFromXmlBuff(const ByteArray& xmlBufferWithSignature,
        std::int32_t sizeXmlBuffer, ByteArray& ASignature, TCertificateInfo& ACertificateInfo,
        std::string& AErrorMessage) const;
    bool GetVerifyInfoAndCertificateInfoFromXmlBuff(const ByteArray& xmlBufferWithVerifyData,
        std::int32_t sizeXmlBuffer, TVerifyInfo& AVerifyInfo, TCertificateInfo& ACertificateInfo,
        std::string& AErrorMessage) const;
    // The Base64 text of the envelope is appended to ASoap (the caller decodes it).
    bool GetSoapFromXmlBuff(const ByteArray& xmlBufferWithSoap, std::int32_t sizeXmlBuffer,
        ByteArray& ASoap, std::string& AErrorMessage) const;
    // The Base64 text of the IAP is appended to AIap (the caller decodes it).
    bool GetIapFromXmlBuff(const ByteArray& xmlBufferWithIap, std::int32_t sizeXmlBuffer,
        ByteArray& AIap, std::string& ASignPublicKey, std::string& ACrptPublicKey,
        std::string& AErrorMessage) const;

    // The root check shared by every answer; recognises error reports. On success root is set.
    static bool CheckOperationResponse(
        const pugi::xml_document& document, pugi::xml_node& root, std::string& AErrorMessage);
    // First direct child named exactly name.
    static pugi::xml_node FindChildByName(pugi::xml_node parent, std::string_view name);
    // First direct child with an attribute named Oid (any ASCII case) whose value is exactly oid.
    static pugi::xml_node FindChildByOid(pugi::xml_node parent, std::string_view oid);
    // The first child's text with leading and trailing LF and tab removed, as 8-bit text.
    static std::string NodeText(pugi::xml_node element);
    // Fills an existing record; a date that does not read throws EConvertError.
    static void FillCertificateInfo(pugi::xml_node certificate, TCertificateInfo& record);
};

} // namespace quillor
