#pragma once
// The request documents sent to CryptoService and the package frame shared by both directions:
// one type byte, the document's length as 32-bit little-endian, the UTF-8 document.

#include "common/datetime.h"
#include "cryptoservice/cryptoservice.h"

#include <pugixml.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quillor {

// Package type bytes. An answer carries its request's byte or kPackageAnyAnswer.
inline constexpr std::uint8_t kPackageAnyAnswer = 0x60;
inline constexpr std::uint8_t kPackageCertificateList = 0x61;
inline constexpr std::uint8_t kPackageSign = 0x62;
inline constexpr std::uint8_t kPackageVerify = 0x63;
inline constexpr std::uint8_t kPackageEnvelopSubscriber = 0x64;
inline constexpr std::uint8_t kPackageCreateIap = 0x65;

inline constexpr std::size_t kPackageHeaderSize = 5;

// type byte + little-endian length (low 32 bits) + document.
ByteArray FramePackage(std::uint8_t packageType, std::string_view document);

// Builds exactly one request: every CreateBuf... call appends to the same document, so a builder
// serves one operation and is then discarded. XML-layer failures surface as exceptions.
class TRequestsCreatorForCS {
public:
    TRequestsCreatorForCS();
    TRequestsCreatorForCS(const TRequestsCreatorForCS&) = delete;
    TRequestsCreatorForCS& operator=(const TRequestsCreatorForCS&) = delete;

    // Certificate lists with the key-usage masks "0x80" (signing), "0xFF" (all), "0x08"
    // (encryption).
    void CreateBufForSignCertificateList();
    void CreateBufForAllCertificateList();
    void CreateBufForCryptCertificateList();
    // APassword is UTF-8 and travels as the 8-bit text of the ANSI code page would.
    bool CreateBufForSignString(const std::string& AIDCertificate, const std::string& APassword,
        TDateTime ANow, std::string_view strForSigned);
    // ASignature holds the signature's 8-bit text as the signing answer delivered it.
    bool CreateBufForVerifySignature(
        const std::string& strContentInBase64, const ByteArray& ASignature);
    bool CreateBufForEnvelopSubscriberString(const std::string& AIDCertificate,
        const std::string& APassword, TDateTime ANow, const std::string& strForSigned);
    bool CreateBufForCreateIapString(const std::string& strForSoap);

    const ByteArray& BufferForPackage() const { return m_bufferForPackage; }
    std::int64_t SizeBufferForPackage() const { return m_sizeBufferForPackage; }
    // The serialised document alone (without the frame).
    ByteArray BufferForXml() const;

private:
    void CreateCertificateList(const char* keyUsageMask);
    void SetType(const char* type);
    void AddText(const char* name, std::string_view text);
    void AddCredentials(
        const std::string& AIDCertificate, const std::string& APassword, TDateTime ANow);
    void Serialise(std::uint8_t packageType);

    pugi::xml_document m_xmlDocument;
    pugi::xml_node m_rootNode;
    std::size_t m_textSize = 0; // of the texts added so far: room for the serialised document
    std::int64_t m_sizeXmlBuffer = 0;
    ByteArray m_bufferForPackage;
    std::int64_t m_sizeBufferForPackage = 0;
};

} // namespace quillor
