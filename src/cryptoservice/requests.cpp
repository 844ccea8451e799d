/*
 * Builds a request as an XML document and serialises it behind its frame header into one buffer
 * ready to send. The constructor creates the root element; each CreateBuf method then sets its
 * Type, adds child elements in a fixed order and finishes with Serialise, which fills the buffer
 * and both sizes. The document is not emptied in between, so a second CreateBuf call would send
 * the first call's elements again.
 */
#include "cryptoservice/requests.h"

#include "common/text.h"
#include "cryptoservice/timemanager.h"

#include <stdexcept>

namespace quillor {

namespace {

// header must have room for five bytes. Shifting makes the byte order independent of the host:
// type 0x62 with 300 bytes (0x12C) gives 62 2C 01 00 00.
void WriteFrameHeader(char* header, std::uint8_t packageType, std::uint64_t documentSize)
{
    header[0] = static_cast<char>(packageType);
    for (int i = 0; i < 4; ++i) {
        header[1 + i] = static_cast<char>((documentSize >> (8 * i)) & 0xFF);
    }
}

// pugixml's output appended to a string.
class TStringWriter final : public pugi::xml_writer {
public:
    explicit TStringWriter(std::string& out)
        : m_out(out)
    {
    }
    // pugixml may deliver the document in several chunks, so each one is appended.
    void write(const void* data, std::size_t size) override
    {
        m_out.append(static_cast<const char*>(data), size);
    }

private:
    // Not owned: the target string must outlive the writer.
    std::string& m_out;
};

} // namespace

ByteArray FramePackage(std::uint8_t packageType, std::string_view document)
{
    ByteArray package(kPackageHeaderSize, '\0');
    WriteFrameHeader(package.data(), packageType, document.size());
    package.append(document);
    return package;
}

TRequestsCreatorForCS::TRequestsCreatorForCS()
{
    auto declaration = m_xmlDocument.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "utf-8";
    m_rootNode = m_xmlDocument.append_child("OperationRequest");
    // pugixml reports a failed append as an empty handle, and calls on such a handle do nothing,
    // so one check after all the steps is enough.
    if (!declaration || !m_rootNode) {
        throw std::runtime_error("cannot create the request document");
    }
}

// Reuses an existing attribute, so the root never carries two Type attributes.
void TRequestsCreatorForCS::SetType(const char* type)
{
    auto attribute = m_rootNode.attribute("Type");
    if (!attribute) {
        attribute = m_rootNode.append_attribute("Type");
    }
    attribute = type;
}

// Empty text still produces the element, just without a text node. The length is passed explicitly
// because a string_view need not end in a zero; pugixml escapes markup characters when saving.
void TRequestsCreatorForCS::AddText(const char* name, std::string_view text)
{
    auto element = m_rootNode.append_child(name);
    m_textSize += text.size();
    if (!text.empty()) {
        element.append_child(pugi::node_pcdata).set_value(text.data(), text.size());
    }
}

void TRequestsCreatorForCS::Serialise(std::uint8_t packageType)
{
    // The document is written once, straight behind the frame's header: a request carries a whole
    // file, and every copy of it costs. Markup and escapes add little to the texts' own size.
    m_bufferForPackage.assign(kPackageHeaderSize, '\0');
    m_bufferForPackage.reserve(kPackageHeaderSize + m_textSize + 1024);
    TStringWriter writer(m_bufferForPackage);
    // format_raw adds no indentation or line breaks.
    m_xmlDocument.save(writer, "", pugi::format_raw, pugi::encoding_utf8);
    m_sizeXmlBuffer = static_cast<std::int64_t>(m_bufferForPackage.size() - kPackageHeaderSize);
    // The length is known only after saving, so the header is filled in last, over the zero bytes
    // reserved for it. A 300-byte document gives a 305-byte package. data() must be fetched after
    // saving, since the string may have reallocated.
    WriteFrameHeader(
        m_bufferForPackage.data(), packageType, static_cast<std::uint64_t>(m_sizeXmlBuffer));
    m_sizeBufferForPackage = static_cast<std::int64_t>(m_bufferForPackage.size());
}

ByteArray TRequestsCreatorForCS::BufferForXml() const
{
    // Before Serialise the buffer is empty, and substr would throw for a start beyond its end.
    return m_bufferForPackage.size() < kPackageHeaderSize
        ? ByteArray()
        : m_bufferForPackage.substr(kPackageHeaderSize);
}

void TRequestsCreatorForCS::CreateCertificateList(const char* keyUsageMask)
{
    SetType("privateKeysEnumeration");
    AddText("KeyUsageMask", keyUsageMask);
    AddText("Restrictions", "valid");
    AddText("ReturnCertType", "xml");
    Serialise(kPackageCertificateList);
}

void TRequestsCreatorForCS::CreateBufForSignCertificateList()
{
    CreateCertificateList("0x80");
}
void TRequestsCreatorForCS::CreateBufForAllCertificateList()
{
    CreateCertificateList("0xFF");
}
void TRequestsCreatorForCS::CreateBufForCryptCertificateList()
{
    CreateCertificateList("0x08");
}

void TRequestsCreatorForCS::AddCredentials(
    const std::string& AIDCertificate, const std::string& APassword, TDateTime ANow)
{
    AddText("CertificateId", AIDCertificate);
    // The password is 8-bit text of the ANSI code page, widened for the document.
    AddText("Password", AnsiToUtf8(Utf8ToAnsi(APassword)));
    AddText("SigningTime", TTimeManager().FormattedTimeForCS(ANow));
}

bool TRequestsCreatorForCS::CreateBufForSignString(const std::string& AIDCertificate,
    const std::string& APassword, TDateTime ANow, std::string_view strForSigned)
{
    SetType("sign");
    AddCredentials(AIDCertificate, APassword, ANow);
    AddText("Content", strForSigned);
    AddText("ReturnCertType", "xml");
    Serialise(kPackageSign);
    return true;
}

bool TRequestsCreatorForCS::CreateBufForVerifySignature(
    const std::string& strContentInBase64, const ByteArray& ASignature)
{
    SetType("verify");
    AddText("Content", strContentInBase64);
    // The signature is held as ANSI text and has to be converted, as the document is written as
    // UTF-8.
    AddText("Signature", AnsiToUtf8(ASignature));
    AddText("ReturnCertType", "xml");
    Serialise(kPackageVerify);
    return true;
}

bool TRequestsCreatorForCS::CreateBufForEnvelopSubscriberString(const std::string& AIDCertificate,
    const std::string& APassword, TDateTime ANow, const std::string& strForSigned)
{
    SetType("envelopSubscriber");
    AddCredentials(AIDCertificate, APassword, ANow);
    AddText("Subscriber", strForSigned);
    // last_child() is the Subscriber element only because it was added just before; another
    // AddText in between would move the attribute.
    m_rootNode.last_child().append_attribute("Encoding") = "Base64";
    Serialise(kPackageEnvelopSubscriber);
    return true;
}

bool TRequestsCreatorForCS::CreateBufForCreateIapString(const std::string& strForSoap)
{
    SetType("createIAP");
    AddText("SOAP", strForSoap);
    // Marks the SOAP element, again relying on it being the last one added.
    m_rootNode.last_child().append_attribute("Encoding") = "Base64";
    Serialise(kPackageCreateIap);
    return true;
}

} // namespace quillor
