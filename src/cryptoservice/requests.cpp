#include "cryptoservice/requests.h"

#include "common/text.h"
#include "cryptoservice/timemanager.h"

#include <sstream>
#include <stdexcept>

namespace quillor {

ByteArray FramePackage(std::uint8_t packageType, std::string_view document)
{
    const auto size = static_cast<std::uint64_t>(document.size());
    ByteArray package;
    package.reserve(document.size() + kPackageHeaderSize);
    package.push_back(static_cast<char>(packageType));
    for (int shift = 0; shift < 32; shift += 8) {
        package.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    package.append(document);
    return package;
}

TRequestsCreatorForCS::TRequestsCreatorForCS()
{
    auto declaration = m_xmlDocument.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "utf-8";
    m_rootNode = m_xmlDocument.append_child("OperationRequest");
    if (!declaration || !m_rootNode) {
        throw std::runtime_error("cannot create the request document");
    }
}

void TRequestsCreatorForCS::setType(const char* type)
{
    auto attribute = m_rootNode.attribute("Type");
    if (!attribute) {
        attribute = m_rootNode.append_attribute("Type");
    }
    attribute = type;
}

void TRequestsCreatorForCS::addText(const char* name, const std::string& text)
{
    auto element = m_rootNode.append_child(name);
    if (!text.empty()) {
        element.append_child(pugi::node_pcdata).set_value(text.c_str(), text.size());
    }
}

void TRequestsCreatorForCS::serialise(std::uint8_t packageType)
{
    std::ostringstream out;
    m_xmlDocument.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    m_bufferForXml = std::move(out).str();
    m_sizeXmlBuffer = static_cast<std::int64_t>(m_bufferForXml.size());
    m_bufferForPackage = FramePackage(packageType, m_bufferForXml);
    m_sizeBufferForPackage = m_sizeXmlBuffer + static_cast<std::int64_t>(kPackageHeaderSize);
}

void TRequestsCreatorForCS::createCertificateList(const char* keyUsageMask)
{
    setType("privateKeysEnumeration");
    addText("KeyUsageMask", keyUsageMask);
    addText("Restrictions", "valid");
    addText("ReturnCertType", "xml");
    serialise(kPackageCertificateList);
}

void TRequestsCreatorForCS::CreateBufForSignCertificateList()
{
    createCertificateList("0x80");
}
void TRequestsCreatorForCS::CreateBufForAllCertificateList()
{
    createCertificateList("0xFF");
}
void TRequestsCreatorForCS::CreateBufForCryptCertificateList()
{
    createCertificateList("0x08");
}

void TRequestsCreatorForCS::addCredentials(
    const std::string& AIDCertificate, const std::string& APassword, TDateTime ANow)
{
    addText("CertificateId", AIDCertificate);
    // The password is 8-bit text of the ANSI code page, widened for the document.
    addText("Password", ansiToUtf8(utf8ToAnsi(APassword)));
    addText("SigningTime", TTimeManager().FormattedTimeForCS(ANow));
}

bool TRequestsCreatorForCS::CreateBufForSignString(const std::string& AIDCertificate,
    const std::string& APassword, TDateTime ANow, const std::string& strForSigned)
{
    setType("sign");
    addCredentials(AIDCertificate, APassword, ANow);
    addText("Content", strForSigned);
    addText("ReturnCertType", "xml");
    serialise(kPackageSign);
    return true;
}

bool TRequestsCreatorForCS::CreateBufForVerifySignature(
    const std::string& strContentInBase64, const ByteArray& ASignature)
{
    setType("verify");
    addText("Content", strContentInBase64);
    addText("Signature", ansiToUtf8(ASignature));
    addText("ReturnCertType", "xml");
    serialise(kPackageVerify);
    return true;
}

bool TRequestsCreatorForCS::CreateBufForEnvelopSubscriberString(const std::string& AIDCertificate,
    const std::string& APassword, TDateTime ANow, const std::string& strForSigned)
{
    setType("envelopSubscriber");
    addCredentials(AIDCertificate, APassword, ANow);
    addText("Subscriber", strForSigned);
    m_rootNode.last_child().append_attribute("Encoding") = "Base64";
    serialise(kPackageEnvelopSubscriber);
    return true;
}

bool TRequestsCreatorForCS::CreateBufForCreateIapString(const std::string& strForSoap)
{
    setType("createIAP");
    addText("SOAP", strForSoap);
    m_rootNode.last_child().append_attribute("Encoding") = "Base64";
    serialise(kPackageCreateIap);
    return true;
}

} // namespace quillor
