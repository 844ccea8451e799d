/*
 * Turns CryptoService's XML answers into certificate records, verify results and byte texts. Each
 * operation reader goes through ReadAnswer, which parses the document, lets CheckOperationResponse
 * refuse bad roots and error reports, and then hands the root element to the reader's own lambda.
 * The lambda looks up elements by name or Oid and fills the output parameters. Failure is a false
 * result with a text in AErrorMessage; exceptions thrown while parsing or reading are caught in
 * ReadAnswer. The parsed document lives only inside ReadAnswer, so no node may be kept after the
 * lambda returns.
 */
#include "cryptoservice/responses.h"

#include "common/text.h"
#include "cryptoservice/timemanager.h"

#include <cstring>
#include <limits>
#include <span>
#include <strings.h>

namespace quillor {

namespace {

// Texts for a check that failed without an exception: the check writes one into AErrorMessage and
// returns false, and ReadAnswer leaves it as it is.
constexpr const char* kMsgNoRoot = "НЕ удалось получить корневой элемент из xml: ";
constexpr const char* kMsgNoOperationResponse = "НЕ удалось найти тэг: OperationResponse";
constexpr const char* kMsgNoType = "НЕ удалось определить тип ответа от CryptoService";
constexpr const char* kMsgNoErrorText = "НЕ удалось прочесть ошибку от CryptoService";
constexpr const char* kMsgNoCertificates = "НЕ удалось найти тэг: Certificates";
// The "a" of the third word is a Latin letter, and no blank follows "ValidAmount".
constexpr const char* kMsgNoValidAmount
    = "НЕ удалось найти aтрибут: ValidAmountв тэге: Certificates";
constexpr const char* kMsgFillList = "Ошибка при заполнении списка сертификатов";
constexpr const char* kMsgNoCertificate = "НЕ удалось найти тэг: Certificate";
constexpr const char* kMsgNoSignature = "НЕ удалось извлечь подпись из ответа CryptoService ";
constexpr const char* kMsgNoCertificateValid
    = "НЕ удалось извлечь валидность сертификата из ответа CryptoService ";
constexpr const char* kMsgNoSignatureValid
    = "НЕ удалось извлечь валидность подписи из ответа CryptoService ";
constexpr const char* kMsgNoSoap = "НЕ удалось извлечь soap из ответа CryptoService ";
constexpr const char* kMsgUnknownEncoding = "НЕизвестная кодировка контента";
constexpr const char* kMsgNoIap = "НЕ удалось извлечь iap из ответа CryptoService ";
constexpr const char* kMsgNoSignPublicKey
    = "НЕ удалось извлечь SignPublicKey из ответа CryptoService ";

// One text per reader, passed to ReadAnswer as its failure text. It replaces whatever
// AErrorMessage held when an exception ended the reading, so the exception's own wording does not
// reach the caller.
constexpr const char* kMsgListFailed = "Ошибка при получении списка сертификатов из xml-буфера. ";
constexpr const char* kMsgSignFailed
    = "Ошибка при получении подписи и информации о сертификате из xml-буфера";
constexpr const char* kMsgVerifyFailed
    = "Ошибка при получении подписи и информации о сертификате из xml-буфера";
constexpr const char* kMsgSoapFailed = "Ошибка при получении Soap из xml-буфера";
constexpr const char* kMsgIapFailed = "Ошибка при получении Iap из xml-буфера";

// The two spellings that ConvertDateTimeStringToTDateTime compares against; with any other format
// string a non-empty text throws EConvertError.
constexpr const char* kFormatYmd = "yyyy-mm-dd";
constexpr const char* kFormatDmy = "dd-mm-yyyy";

// Parses the answer; a document that is not well-formed throws. The declaration, comments,
// processing instructions and a doctype are kept as nodes so that the top-level nodes can be
// counted; whitespace-only text is dropped. Entities of a doctype are never expanded.
void ParseAnswer(pugi::xml_document& document, const ByteArray& buffer, std::int32_t size)
{
    // The sign is tested first because a negative size would turn into a huge value in the cast. A
    // size below buffer.size() is allowed, and then only that many leading bytes are parsed.
    if (size < 0 || static_cast<std::size_t>(size) > buffer.size()) {
        throw std::invalid_argument("answer size out of range");
    }
    const unsigned options = pugi::parse_default | pugi::parse_declaration | pugi::parse_comments
        | pugi::parse_pi | pugi::parse_doctype;
    const auto result = document.load_buffer(
        buffer.data(), static_cast<std::size_t>(size), options, pugi::encoding_utf8);
    if (!result) {
        throw std::runtime_error(std::string("malformed answer: ") + result.description());
    }
    // Counts elements among the top-level nodes only. A declaration, a comment and one element
    // give 1 and pass; two elements side by side give 2 and throw.
    int elements = 0;
    for (auto node = document.first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_element) {
            ++elements;
        } else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            throw std::runtime_error("malformed answer: text outside the root element");
        }
    }
    if (elements != 1) {
        throw std::runtime_error("malformed answer: not exactly one root element");
    }
}

// The trimmed text before conversion to the 8-bit code page.
std::string RawNodeText(pugi::xml_node element)
{
    if (!element) {
        return {};
    }
    const auto child = element.first_child();
    if (!child || (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata)) {
        return {};
    }
    std::string_view text = child.value();
    // Blanks are not trimmed: LF, tab, blank, "abc", LF becomes " abc" with its blank kept.
    const auto isTrimmed = [](char c) { return c == '\n' || c == '\t'; };
    while (!text.empty() && isTrimmed(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isTrimmed(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// The bytes of a text that the answer carries as 8-bit text.
std::string AnsiBytes(pugi::xml_node element)
{
    return Utf8ToAnsi(RawNodeText(element));
}

// A missing Oid and an Oid element without text both give an empty string, which is what the
// fallback chains in FillCertificateInfo test for.
std::string OidText(pugi::xml_node section, const char* oid)
{
    return TResponseManager::NodeText(TResponseManager::FindChildByOid(section, oid));
}

// Which text field of the record each OID of a Subject or Issuer element fills.
struct TOidField {
    // Pointer to a string member, so one loop can fill different fields of whichever record it is
    // given.
    std::string TCertificateInfo::*Field;
    const char* Oid;
};

constexpr TOidField kSubjectFields[] = {
    {&TCertificateInfo::SubjectCommonName, "2.5.4.3"},
    {&TCertificateInfo::SubjectOrganizationName, "2.5.4.10"},
    {&TCertificateInfo::SubjectCountryName, "2.5.4.6"},
    {&TCertificateInfo::SubjectCity, "2.5.4.7"},
    {&TCertificateInfo::SubjectRegion, "2.5.4.8"},
    {&TCertificateInfo::SubjectDistrict, "1.3.6.1.4.1.12156.2.2.5"},
    {&TCertificateInfo::SubjectStreet, "2.5.4.9"},
    {&TCertificateInfo::SubjectZip, "2.5.4.17"},
    {&TCertificateInfo::SubjectTitle, "2.5.4.12"},
    {&TCertificateInfo::SubjectOrganizationUnit, "2.5.4.11"},
    {&TCertificateInfo::SubjectSurName, "2.5.4.4"},
    {&TCertificateInfo::SubjectSubjectName, "2.5.4.41"},
    {&TCertificateInfo::PassportInfo, "1.3.6.1.4.1.12156.2.2.17"},
};

constexpr TOidField kIssuerFields[] = {
    {&TCertificateInfo::IssuerCommonName, "2.5.4.3"},
    {&TCertificateInfo::IssuerOrganizationName, "2.5.4.10"},
    {&TCertificateInfo::IssuerCountryName, "2.5.4.6"},
    {&TCertificateInfo::IssuerCity, "2.5.4.7"},
    {&TCertificateInfo::IssuerRegion, "2.5.4.8"},
    {&TCertificateInfo::IssuerStreet, "2.5.4.9"},
    {&TCertificateInfo::IssuerMail, "1.2.840.113549.1.9.1"},
};

void ReadOidFields(
    pugi::xml_node section, std::span<const TOidField> fields, TCertificateInfo& record)
{
    // Every field of the table is assigned, found or not, so an Oid that the section lacks empties
    // the field instead of keeping an earlier value.
    for (const TOidField& field : fields) {
        record.*field.Field = OidText(section, field.Oid);
    }
}

// Empty text, and so a missing element, gives 0; text that is present but unreadable throws
// EConvertError, which the enclosing reader turns into a failure.
TDateTime ReadDate(const std::string& text, const char* format)
{
    return TTimeManager().ConvertDateTimeStringToTDateTime(text, format);
}

// A non-negative decimal integer that fits the list's index type.
int ParseValidAmount(std::string_view text)
{
    // Ten characters are enough for the largest int, 2147483647, and keep value at or below
    // 9999999999, so the long long sum cannot overflow. An empty text is refused here because the
    // loop would otherwise return 0 for it.
    if (text.empty() || text.size() > 10) {
        throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
    }
    long long value = 0;
    for (const char c : text) {
        // Signs and blanks are refused too, so "+5" and " 5" throw while "05" gives 5.
        if (c < '0' || c > '9') {
            throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
        }
        value = value * 10 + (c - '0');
    }
    // Catches ten-digit values just beyond the range, such as 2147483648, before the narrowing
    // cast.
    if (value > std::numeric_limits<int>::max()) {
        throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
    }
    return static_cast<int>(value);
}

// The comparison is exact: a missing attribute or another spelling such as "base64" counts as not
// Base64.
bool HasBase64Encoding(pugi::xml_node element)
{
    const auto encoding = element.attribute("Encoding");
    return encoding && std::strcmp(encoding.value(), "Base64") == 0;
}

// The frame of every answer reader: parses the answer, runs the common root check and then
// read(root). Any exception on the way is reported with the reader's own failure text.
template <typename TReadRoot>
bool ReadAnswer(const ByteArray& buffer, std::int32_t size, const char* failure,
    std::string& AErrorMessage, TReadRoot&& read)
{
    // Cleared first so that a successful read does not leave the text of an earlier failure
    // behind.
    AErrorMessage.clear();
    try {
        // Declared inside the try block and alive until read returns; root and every node found
        // from it point into this document.
        pugi::xml_document document;
        ParseAnswer(document, buffer, size);
        pugi::xml_node root;
        // The short circuit matters: read runs only with a root that passed the check, and a false
        // result from the check keeps the message already set there.
        return TResponseManager::CheckOperationResponse(document, root, AErrorMessage)
            && read(root);
    } catch (...) {
        // Overwrites any text set before the throw. Output parameters are not rolled back here; a
        // reader that needs that does it itself, as the certificate list does.
        AErrorMessage = failure;
        return false;
    }
}

// The Certificate element that the sign and verify answers carry, read into record.
bool ReadCertificate(pugi::xml_node root, TCertificateInfo& record, std::string& AErrorMessage)
{
    const auto certificate = TResponseManager::FindChildByName(root, "Certificate");
    if (!certificate) {
        AErrorMessage = kMsgNoCertificate;
        return false;
    }
    // The record is filled before the caller checks the rest of the answer, so a reader may return
    // false with the record already changed.
    TResponseManager::FillCertificateInfo(certificate, record);
    return true;
}

// The Base64 text of a SOAP or IAP element, appended to out; missing names the missing element.
bool ReadBase64Element(pugi::xml_node root, const char* name, const char* missing, ByteArray& out,
    std::string& AErrorMessage)
{
    // The order decides the message: no element gives the missing text, an element without the
    // Base64 mark gives the encoding text, and a marked but empty element gives the missing text
    // again.
    const auto element = TResponseManager::FindChildByName(root, name);
    if (!element) {
        AErrorMessage = missing;
        return false;
    }
    if (!HasBase64Encoding(element)) {
        AErrorMessage = kMsgUnknownEncoding;
        return false;
    }
    const std::string text = AnsiBytes(element);
    if (text.empty()) {
        AErrorMessage = missing;
        return false;
    }
    // Appends without clearing and without decoding, and only after all checks, so a refused
    // element leaves out as it was.
    out += text;
    return true;
}

} // namespace

// Searches direct children only and compares the whole name, with case and any prefix. pugixml
// lets a null node be asked for its children and answers with none, so a null parent gives a null
// result and lookups can be chained without a test in between.
pugi::xml_node TResponseManager::FindChildByName(pugi::xml_node parent, std::string_view name)
{
    for (auto child = parent.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && name == child.name()) {
            return child;
        }
    }
    return {};
}

pugi::xml_node TResponseManager::FindChildByOid(pugi::xml_node parent, std::string_view oid)
{
    for (auto child = parent.first_child(); child; child = child.next_sibling()) {
        for (auto attribute = child.first_attribute(); attribute;
             attribute = attribute.next_attribute()) {
            if (strcasecmp(attribute.name(), "Oid") == 0 && oid == attribute.value()) {
                return child;
            }
        }
    }
    return {};
}

// Takes the text through the 8-bit code page and back to UTF-8, so a character that the code page
// lacks cannot come through unchanged. A null element gives empty text to convert.
std::string TResponseManager::NodeText(pugi::xml_node element)
{
    return AnsiToUtf8(AnsiBytes(element));
}

// Works section by section. A section that is absent leaves its fields as they were, while a
// section that is present assigns its fields even when their elements are missing. A record used
// twice can therefore mix old and new values; the list reader avoids this with a fresh record for
// each certificate.
void TResponseManager::FillCertificateInfo(pugi::xml_node certificate, TCertificateInfo& record)
{
    if (const auto validity = FindChildByName(certificate, "CertificateValidity")) {
        // When CertificateValidity exists but one of its dates is missing, that date becomes 0
        // rather than keeping its former value.
        record.ValidFrom = ReadDate(NodeText(FindChildByName(validity, "NotBefore")), kFormatYmd);
        record.ValidTo = ReadDate(NodeText(FindChildByName(validity, "NotAfter")), kFormatYmd);
    }
    if (const auto subject = FindChildByName(certificate, "Subject")) {
        ReadOidFields(subject, kSubjectFields, record);
    }
    if (const auto issuer = FindChildByName(certificate, "Issuer")) {
        ReadOidFields(issuer, kIssuerFields, record);
    }
    if (const auto x = FindChildByName(certificate, "Extensions")) {
        record.IDCertificate = OidText(x, "2.5.29.14");
        // Both fields hold the text of the same Oid, so a change to one lookup has to keep the
        // other in step.
        record.Keyldentifier = record.IDCertificate;
        record.IssuerKeyldentifier = OidText(x, "2.5.29.35");
        record.KeyUsage = OidText(x, "2.5.29.15");

        record.PassportSerial = OidText(x, "1.3.6.1.4.1.12656.5.3");
        // The second Oid is tried only when the first gave no text; if both fail the field ends up
        // empty.
        if (record.PassportSerial.empty()) {
            record.PassportSerial = OidText(x, "1.2.112.1.2.1.1.1.1.1");
        }

        record.IncorporationForm = OidText(x, "1.2.643.6.3.1.2.1");
        if (record.IncorporationForm.empty()) {
            // The form can also be expressed by the name of an element. ExtKeyUsage is looked at
            // only if there is no LegalStatus at all; a LegalStatus without one of the three names
            // below does not lead on to it.
            auto status = FindChildByName(x, "LegalStatus");
            if (!status) {
                status = FindChildByName(x, "ExtKeyUsage");
            }
            pugi::xml_node form;
            // The order is the priority: if several of these elements are present, the first name
            // in this list wins, whatever their order in the document.
            for (const char* name : {"ArtificalPerson", "PrivatePerson", "SmallUndertaker"}) {
                if ((form = FindChildByName(status, name))) {
                    break;
                }
            }
            // With no status or no matching element, form is null and its attribute is null too,
            // so IncorporationForm stays empty. The value takes the same code page round trip as
            // NodeText but is not trimmed.
            if (const auto description = form.attribute("Description")) {
                record.IncorporationForm = AnsiToUtf8(Utf8ToAnsi(description.value()));
            }
        }

        record.UNP.clear();
        // Tries the Oids in order and stops at the first one with text. Each try assigns UNP, so
        // after four misses it is empty.
        for (const char* oid : {"1.3.6.1.4.1.12156.2.2.18", "1.3.6.1.4.1.12656.104.3",
                 "1.2.112.1.3.1.1.1.4.1", "1.2.112.1.2.1.1.1.1.2"}) {
            if (!(record.UNP = OidText(x, oid)).empty()) {
                break;
            }
        }

        record.SubjectType = OidText(x, "2.5.29.19");
        record.ExtendedKeyUsage = OidText(x, "2.5.29.37");

        const auto permissions = FindChildByName(x, "Zarvel-TradePermissions");
        // Needs both levels: the permissions element alone, without the visitor element inside it,
        // gives false.
        record.IsCanBeVisitor
            = permissions && FindChildByName(permissions, "Zarvel-VisitorPermission");

        const auto contact = FindChildByName(x, "contact-Procuration");
        const auto procuration = FindChildByName(x, "Procuration");
        // Looks in three places in falling priority: the Oid directly under Extensions, the same
        // Oid under contact-Procuration, then a named element under Procuration. Either container
        // may be null, which just yields empty text and moves the search on.
        const auto firstText = [&](const char* oid, const char* element) {
            std::string text = OidText(x, oid);
            if (text.empty()) {
                text = OidText(contact, oid);
            }
            if (text.empty()) {
                text = NodeText(FindChildByName(procuration, element));
            }
            return text;
        };
        record.SubjectCredentialDocum = firstText("1.3.6.1.4.1.12156.2.2.2.1", "ProcurationType");
        record.SubjectCredentialNum = firstText("1.3.6.1.4.1.12156.2.2.2.2", "ProcurationNumber");

        // The same three places as firstText, with 0 in the role of "not found". The format
        // changes with the place: Oid texts are day first, as in "01-05-2023", and the Procuration
        // element is year first, as in "2023-05-01". An unreadable date does not move the search
        // on; it throws and ends the filling of this record.
        const auto firstDate = [&](const char* oid, const char* element) {
            TDateTime value = ReadDate(OidText(x, oid), kFormatDmy);
            if (value == 0) {
                value = ReadDate(OidText(contact, oid), kFormatDmy);
            }
            if (value == 0) {
                value = ReadDate(NodeText(FindChildByName(procuration, element)), kFormatYmd);
            }
            return value;
        };
        record.SubjectCredentialDate
            = firstDate("1.3.6.1.4.1.12156.2.2.2.3", "ProcurationIssueDate");
        record.SubjectCredentialDateBegin
            = firstDate("1.3.6.1.4.1.12156.2.2.2.4", "PrivilegesStartTime");
        record.SubjectCredentialDateEnd
            = firstDate("1.3.6.1.4.1.12156.2.2.2.5", "PrivilegesEndTime");
    }
    if (const auto keyInfo = FindChildByName(certificate, "SubjectPublicKeyInfo")) {
        record.PublicKey = NodeText(FindChildByName(keyInfo, "PublicKey"));
        // SignPublicKey is consulted only when PublicKey is missing or empty.
        if (record.PublicKey.empty()) {
            record.PublicKey = NodeText(FindChildByName(keyInfo, "SignPublicKey"));
        }
    }
}

bool TResponseManager::CheckOperationResponse(
    const pugi::xml_document& document, pugi::xml_node& root, std::string& AErrorMessage)
{
    // The declaration counts as the first top-level node, the root element is the second.
    const auto first = document.first_child();
    // The position is fixed, not searched for. An answer that starts directly with its root
    // element has no second node and gives the "no root" text; a comment between declaration and
    // root becomes the second node and fails the element test below.
    root = first ? first.next_sibling() : pugi::xml_node();
    if (!root) {
        AErrorMessage = kMsgNoRoot;
        return false;
    }
    if (root.type() != pugi::node_element || std::strcmp(root.name(), "OperationResponse") != 0) {
        AErrorMessage = kMsgNoOperationResponse;
        return false;
    }
    // Only the presence of Type and the value "errorReport" are examined; any other value passes,
    // so the readers find out by missing elements whether the answer fits their operation.
    const auto type = root.attribute("Type");
    if (!type) {
        AErrorMessage = kMsgNoType;
        return false;
    }
    if (std::strcmp(type.value(), "errorReport") == 0) {
        // The text is expected one level down, inside the root's first child, as in
        // OperationResponse, then an element, then text. Text placed directly in the root has no
        // children of its own and ends in the fallback message.
        const auto child = root.first_child();
        AErrorMessage = child ? NodeText(child) : std::string();
        // An error report without readable text must still tell the user something.
        if (AErrorMessage.empty()) {
            AErrorMessage = kMsgNoErrorText;
        }
        return false;
    }
    return true;
}

// Reads up to ValidAmount certificates from the root's first child. The list is replaced, not
// extended, and is empty whenever the result is false.
bool TResponseManager::XmlBufWithCertificatesToCertificateList(
    const ByteArray& xmlBufferWithCertificates, std::int32_t sizeXmlBuffer,
    TArrayCertificateInfo& ACetificateList, std::string& AErrorMessage) const
{
    ACetificateList.clear();
    const bool read = ReadAnswer(xmlBufferWithCertificates, sizeXmlBuffer, kMsgListFailed,
        AErrorMessage, [&](pugi::xml_node root) {
            // Taken by position, without a look at its name; what it must have is the ValidAmount
            // attribute.
            const auto certificates = root.first_child();
            if (!certificates) {
                AErrorMessage = kMsgNoCertificates;
                return false;
            }
            const auto amount = certificates.attribute("ValidAmount");
            if (!amount) {
                AErrorMessage = kMsgNoValidAmount;
                return false;
            }
            // Stands outside the inner try, so an unreadable amount is reported with the text for
            // the whole list, not with kMsgFillList. "0" is valid and gives an empty list with a
            // true result.
            const int wanted = ParseValidAmount(amount.value());
            try {
                // Only the records actually read are kept: an announced amount larger than the
                // elements present leaves no empty entries and reserves nothing up front.
                for (auto child = certificates.first_child();
                     child && static_cast<int>(ACetificateList.size()) < wanted;
                     child = child.next_sibling()) {
                    if (child.type() != pugi::node_element
                        || std::strcmp(child.name(), "Certificate") != 0) {
                        continue;
                    }
                    TCertificateInfo record;
                    FillCertificateInfo(child, record);
                    ACetificateList.push_back(std::move(record));
                }
            } catch (...) {
                // Caught here, before ReadAnswer sees it, so that a bad certificate gets its own
                // message. One unreadable date is enough to fail the whole list.
                AErrorMessage = kMsgFillList;
                return false;
            }
            return true;
        });
    if (!read) {
        // Drops the records read before the failure, so the caller does not see a partial list.
        ACetificateList.clear();
    }
    return read;
}

bool TResponseManager::GetSignatureAndCertificateInfoFromXmlBuff(
    const ByteArray& xmlBufferWithSignature, std::int32_t sizeXmlBuffer, ByteArray& ASignature,
    TCertificateInfo& ACertificateInfo, std::string& AErrorMessage) const
{
    return ReadAnswer(xmlBufferWithSignature, sizeXmlBuffer, kMsgSignFailed, AErrorMessage,
        [&](pugi::xml_node root) {
            if (!ReadCertificate(root, ACertificateInfo, AErrorMessage)) {
                return false;
            }
            // Uses AnsiBytes, not NodeText, because the signature is handed on as 8-bit text and
            // must not be converted back to UTF-8.
            const std::string signature = AnsiBytes(FindChildByName(root, "Signature"));
            if (signature.empty()) {
                AErrorMessage = kMsgNoSignature;
                return false;
            }
            ASignature += signature;
            return true;
        });
}

// A true result means that the answer could be read, not that the signature is valid; the verdicts
// are in AVerifyInfo. On a false result AVerifyInfo and ACertificateInfo may already be partly
// filled.
bool TResponseManager::GetVerifyInfoAndCertificateInfoFromXmlBuff(
    const ByteArray& xmlBufferWithVerifyData, std::int32_t sizeXmlBuffer, TVerifyInfo& AVerifyInfo,
    TCertificateInfo& ACertificateInfo, std::string& AErrorMessage) const
{
    return ReadAnswer(xmlBufferWithVerifyData, sizeXmlBuffer, kMsgVerifyFailed, AErrorMessage,
        [&](pugi::xml_node root) {
            if (!ReadCertificate(root, ACertificateInfo, AErrorMessage)) {
                return false;
            }
            // "no" is the only answer that means invalid; then <name>Description says why.
            const auto readValidity = [&](const std::string& name, const char* missing, bool& valid,
                                          std::string& description) {
                const std::string text = NodeText(FindChildByName(root, name));
                if (text.empty()) {
                    AErrorMessage = missing;
                    return false;
                }
                // The description is written only for an invalid verdict; after a valid one it
                // still holds what the caller passed in.
                valid = text != "no";
                if (!valid) {
                    description = NodeText(FindChildByName(root, name + "Description"));
                }
                return true;
            };
            if (!readValidity("CertificateValid", kMsgNoCertificateValid,
                    AVerifyInfo.CertificateValid, AVerifyInfo.CertificateValidDescription)) {
                return false;
            }
            if (!readValidity("SignatureValid", kMsgNoSignatureValid, AVerifyInfo.SignatureValid,
                    AVerifyInfo.SignatureValidDescription)) {
                return false;
            }
            // A missing SigningTime gives 0 and is accepted, while an unreadable one throws and
            // fails the whole answer with kMsgVerifyFailed.
            AVerifyInfo.SigningDate
                = ReadDate(NodeText(FindChildByName(root, "SigningTime")), kFormatYmd);
            return true;
        });
}

bool TResponseManager::GetSoapFromXmlBuff(const ByteArray& xmlBufferWithSoap,
    std::int32_t sizeXmlBuffer, ByteArray& ASoap, std::string& AErrorMessage) const
{
    // The envelope's text is only extracted; ASoap keeps earlier content in front of it.
    return ReadAnswer(
        xmlBufferWithSoap, sizeXmlBuffer, kMsgSoapFailed, AErrorMessage, [&](pugi::xml_node root) {
            return ReadBase64Element(root, "SOAP", kMsgNoSoap, ASoap, AErrorMessage);
        });
}

bool TResponseManager::GetIapFromXmlBuff(const ByteArray& xmlBufferWithIap,
    std::int32_t sizeXmlBuffer, ByteArray& AIap, std::string& ASignPublicKey,
    std::string& ACrptPublicKey, std::string& AErrorMessage) const
{
    // Cleared before parsing, so both keys are empty if the answer is refused. AIap is not
    // cleared, because its text is appended.
    ASignPublicKey.clear();
    ACrptPublicKey.clear();
    return ReadAnswer(
        xmlBufferWithIap, sizeXmlBuffer, kMsgIapFailed, AErrorMessage, [&](pugi::xml_node root) {
            // Runs before the keys are looked up, so a false result for a missing key can come
            // with AIap already extended.
            if (!ReadBase64Element(root, "IAP", kMsgNoIap, AIap, AErrorMessage)) {
                return false;
            }
            // One public key (PublicKey) or a pair (SignPublicKey and CrptPublicKey).
            ASignPublicKey = NodeText(FindChildByName(root, "PublicKey"));
            // A single key is returned in ASignPublicKey, and ACrptPublicKey stays empty.
            if (!ASignPublicKey.empty()) {
                return true;
            }
            ASignPublicKey = NodeText(FindChildByName(root, "SignPublicKey"));
            if (ASignPublicKey.empty()) {
                AErrorMessage = kMsgNoSignPublicKey;
                return false;
            }
            // The second key of the pair is optional: if it is missing, the result is still true
            // and ACrptPublicKey is empty.
            ACrptPublicKey = NodeText(FindChildByName(root, "CrptPublicKey"));
            return true;
        });
}

} // namespace quillor
