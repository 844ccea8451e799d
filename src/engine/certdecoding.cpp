// The rules by which the engine fills a TCertInfo: from an X.509 certificate, from a CryptoService
// record, and from the attribute certificates of the Avest message API.
#include "common/text.h"
#include "cryptoservice/cryptoservice.h"
#include "engine/simplesignverify.h"
#include "platform/certdecode.h"
#include "platform/decoders.h"
#include "platform/lasterror.h"
#include "platform/ossl.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quillor {

namespace {

constexpr std::array<std::string_view, 7> kStringExtensions = {
    "1.3.6.1.4.1.12656.104.3",
    "1.2.112.1.2.1.1.1.1.2",
    "1.3.6.1.4.1.12656.106.101",
    "1.3.6.1.4.1.12656.5.3",
    "1.2.112.1.2.1.1.1.1.1",
    "1.3.6.1.4.1.12656.5.1",
    "1.2.112.1.2.1.1.5.1",
};

struct TAlias {
    std::string_view Oid;
    std::string_view Alias;
};

// Matched on the whole OID. The last two rows fold three OIDs into one, so whichever incorporation
// form is given, it is found under 1.2.643.6.3.1.2.1.
constexpr TAlias kAliases[] = {
    {"1.3.6.1.4.1.12656.113.1", "1.3.6.1.4.1.12156.2.2.2.1"},
    {"1.3.6.1.4.1.12656.113.2", "1.3.6.1.4.1.12156.2.2.2.2"},
    {"1.3.6.1.4.1.12656.113.3", "1.3.6.1.4.1.12156.2.2.2.3"},
    {"1.3.6.1.4.1.12656.113.4.1", "1.3.6.1.4.1.12156.2.2.2.4"},
    {"1.3.6.1.4.1.12656.113.4.2", "1.3.6.1.4.1.12156.2.2.2.5"},
    {"1.3.6.1.4.1.12656.113.6", "1.3.6.1.4.1.12156.2.2.17"},
    {"1.3.6.1.4.1.12656.113.5", "1.3.6.1.4.1.12156.2.2.5"},
    {"1.2.643.6.3.1.2.2", "1.2.643.6.3.1.2.1"},
    {"1.2.643.6.3.1.2.3", "1.2.643.6.3.1.2.1"},
};

struct TIncorporationForm {
    std::string_view Searched;
    std::string_view Oid;
    std::string_view Value;
};

// Searched ends with "=" so that a longer OID is not taken for a shorter one: "1.2.643.6.3.1.2.1="
// does not occur in "1.2.643.6.3.1.2.10=". The Oid of a match still goes through GetOIDAlias
// afterwards.
constexpr TIncorporationForm kIncorporationForms[] = {
    {"1.2.643.6.3.1.2.1=", "1.2.643.6.3.1.2.1", "Юридическое лицо"},
    {"1.2.643.6.3.1.2.2=", "1.2.643.6.3.1.2.2", "Физическое лицо"},
    {"1.2.643.6.3.1.2.3=", "1.2.643.6.3.1.2.3", "Индивидуальный предприниматель"},
};

constexpr std::uint32_t kNameX500 = platform::CERT_X500_NAME_STR | platform::CERT_NAME_STR_CRLF_FLAG
    | platform::CERT_NAME_STR_NO_QUOTING_FLAG;
constexpr std::uint32_t kNameOid = platform::CERT_OID_NAME_STR | platform::CERT_NAME_STR_CRLF_FLAG
    | platform::CERT_NAME_STR_NO_QUOTING_FLAG;

// Bytes outside a to z stay as they are, so multi-byte UTF-8 text such as Cyrillic is not damaged,
// but it is compared with regard to case.
std::string UpperLatinOnly(std::string_view text)
{
    std::string result(text);
    for (auto& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

// Fields that make no date give 0 with ok false; CertDisplayName shows a 0 date as empty text.
TDateTime UtcFieldsToDateTime(const platform::TUtcFields& f, bool& ok)
{
    TDateTime value = 0;
    ok = TryEncodeDateTime({f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second, 0}, value);
    return ok ? value : 0;
}

// A date-time as a decimal number with all significant digits (a whole day prints as an integer).
std::string FloatText(TDateTime value, char decimalSeparator)
{
    char buffer[64];
    // With a comma as separator, 45000.5 becomes "45000,5", while 45000 stays "45000".
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    std::string text(buffer);
    for (auto& c : text) {
        if (c == '.') {
            c = decimalSeparator;
        }
    }
    return text;
}

// "dd.mm.yyyy" to the whole number of days in the shared date-time count.
std::string DateToDayNumber(const std::string& text)
{
    int day = 0;
    int month = 0;
    int year = 0;
    char tail = 0;
    TDateTime value = 0;
    const auto dot1 = text.find('.');
    const auto dot2 = dot1 == std::string::npos ? std::string::npos : text.find('.', dot1 + 1);
    // One or two digits for day and month and exactly four characters for the year: "5.1.2024"
    // passes, "05.01.24" does not. A third dot can still slip through here and is caught by sscanf
    // below.
    const bool shaped = dot1 != std::string::npos && dot2 != std::string::npos && dot1 >= 1
        && dot1 <= 2 && dot2 - dot1 - 1 >= 1 && dot2 - dot1 - 1 <= 2 && text.size() - dot2 - 1 == 4
        && text.find_first_not_of("0123456789.") == std::string::npos;
    if (!shaped || std::sscanf(text.c_str(), "%d.%d.%d%c", &day, &month, &year, &tail) != 3
        || !TryEncodeDateTime({year, month, day, 0, 0, 0, 0}, value)) {
        throw std::runtime_error("'" + text + "' is not a valid date");
    }
    // The time fields were zero, so the cast loses nothing and the text comes out without a
    // decimal part.
    return std::to_string(static_cast<long long>(value));
}

// The whole certificate file; a file that cannot be read is reported as one in use elsewhere.
std::string ReadCertificateFile(const std::string& fileName)
{
    std::string stream;
    try {
        TSimpleSignVerify::LoadMemoryStreamFromFile(stream, fileName);
    } catch (const std::exception&) {
        throw std::runtime_error("Выполнение операции невозможно, т.к. файл " + fileName
            + " используется другим процессом.");
    }
    return stream;
}

} // namespace

std::string TSimpleSignVerify::GetOIDAlias(std::string_view oid)
{
    for (const auto& entry : kAliases) {
        if (entry.Oid == oid) {
            return std::string(entry.Alias);
        }
    }
    return std::string(oid);
}

void TSimpleSignVerify::GetCertificateInfoFromStream(
    const std::string& msCertificate, TCertInfo& certificateInfo)
{
    auto cert = platform::X509FieldsFromDer(msCertificate);
    if (!cert) {
        // Set before the check below, so that a text that does not parse leaves a definite error
        // code behind.
        platform::SetLastErrorCode(platform::CRYPT_E_ASN1_BADTAG);
    }
    CheckCryptoResult(cert != nullptr);
    // cert keeps ownership; the context is lent for the duration of this call.
    GetCertificateInfoFromContext(cert.get(), &certificateInfo);
}

void TSimpleSignVerify::GetCertificateInfoFromFile(
    const std::string& sCertFileName, TCertInfo& certificateInfo)
{
    GetCertificateInfoFromStream(ReadCertificateFile(sCertFileName), certificateInfo);
}

void TSimpleSignVerify::GetCertificateInfoFromStreamPEM(
    std::string& msCertificate, TCertInfo& certificateInfo)
{
    // The markers are cut from a copy. Each is erased once, where it first occurs, so the text is
    // expected to hold one certificate; bare Base64 without markers works too.
    std::string text = msCertificate;
    for (const std::string_view marker :
        {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"}) {
        if (const auto pos = text.find(marker); pos != std::string::npos) {
            text.erase(pos, marker.size());
        }
    }
    // Joins the Base64 lines into one run before decoding.
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    text = Trim(text);
    std::string decoded;
    DecodeMIME(text, decoded);
    // The caller's text is replaced by the decoded certificate before it is parsed, so it has
    // changed even if parsing then fails.
    msCertificate = decoded;
    GetCertificateInfoFromStream(msCertificate, certificateInfo);
}

void TSimpleSignVerify::GetCertificateInfoFromFilePEM(
    const std::string& sCertFileName, TCertInfo& certificateInfo)
{
    // A named local is needed because GetCertificateInfoFromStreamPEM rewrites the string it is
    // given.
    std::string stream = ReadCertificateFile(sCertFileName);
    GetCertificateInfoFromStreamPEM(stream, certificateInfo);
}

void TSimpleSignVerify::GetCertificateInfoFromContext(const x509_st* context, TCertInfo* info)
{
    using namespace platform;
    if (context == nullptr || info == nullptr) {
        throw std::invalid_argument(
            "GetCertificateInfoFromContext: context and info must be given");
    }
    const X509* cert = context;
    // Starts from an empty description, so a field that cannot be read below does not keep the
    // value of an earlier certificate.
    info->Clear();
    const auto der = X509ToDer(cert);
    info->GetCertificateRawDataFromCertContext(der.data(), static_cast<std::uint32_t>(der.size()));

    const auto serial = SerialNumberLittleEndian(cert);
    // The serial number arrives with its lowest byte first and is reversed for display: bytes 01
    // 02 03 become "030201".
    info->SetSerialNumber(ToHexUpper(std::string(serial.rbegin(), serial.rend())));

    const auto publicKey = PublicKeyBits(cert);
    // The length counts bytes, not hex digits: a key of 64 bytes gives 64 here and 128 characters
    // in the public key text.
    info->SetPublicKeyLength(static_cast<std::int32_t>(publicKey.size()));
    info->SetPublicKey(ToHexUpper(publicKey));

    std::string sha1;
    CheckCryptoResult(HashPublicKeyInfo(cert, sha1));
    info->SetPublicKeySHA1(ToHexUpper(sha1));

    // A date that cannot be read leaves the cleared field alone; one that is read but does not
    // encode is stored as 0.
    TUtcFields fields {};
    bool ok = false;
    if (NotBefore(cert, fields)) {
        info->SetValidFrom(UtcFieldsToDateTime(fields, ok));
    }
    if (NotAfter(cert, fields)) {
        info->SetValidTo(UtcFieldsToDateTime(fields, ok));
    }

    std::string text;
    CheckCryptoResult(CertNameToStr(X509_get_subject_name(cert), kNameX500, text));
    info->SetSubjectX500String(text);
    CheckCryptoResult(CertNameToStr(X509_get_subject_name(cert), kNameOid, text));
    info->SetSubjectOIDString(text);
    CheckCryptoResult(CertNameToStr(X509_get_issuer_name(cert), kNameX500, text));
    info->SetIssuerX500String(text);
    CheckCryptoResult(CertNameToStr(X509_get_issuer_name(cert), kNameOid, text));
    info->SetIssuerOIDString(text);
    // text still holds the issuer in OID form, so both issuer fields get the same content.
    info->SetIssuerString(text);

    std::vector<std::string> extensionLines;
    // Each extension takes one of three ways: listed string extensions and those under the prefix
    // below join the subject text under their alias, and the rest are collected as extension
    // lines. A value that fails to decode or format ends the whole description with an error.
    for (const auto& extension : Extensions(cert)) {
        const bool isString = std::find(kStringExtensions.begin(), kStringExtensions.end(),
                                  std::string_view(extension.oid))
            != kStringExtensions.end();
        std::string value;
        if (isString) {
            CheckCryptoResult(DecodeUnicodeAnyString(extension.Value, value));
            info->SetSubjectOIDString(
                info->SubjectOIDString() + GetOIDAlias(extension.oid) + "=" + value + "\r\n");
            continue;
        }
        CheckCryptoResult(FormatObject(extension.oid, extension.Value, value));
        // The prefix has no closing dot, so it covers both the 12656 and the 12156 branch. For
        // example, 1.3.6.1.4.1.12656.113.1 is written to the subject as
        // "1.3.6.1.4.1.12156.2.2.2.1=" and its value.
        if (extension.oid.find("1.3.6.1.4.1.12") != std::string::npos) {
            info->SetSubjectOIDString(
                info->SubjectOIDString() + GetOIDAlias(extension.oid) + "=" + value + "\r\n");
        } else {
            extensionLines.push_back(extension.oid + "=" + value);
        }
    }
    std::string extensionsText;
    for (std::size_t i = 0; i < extensionLines.size(); ++i) {
        // The line break goes between entries, so the text neither begins nor ends with one.
        extensionsText += (i ? "\r\n" : "") + extensionLines[i];
    }
    info->SetExtensionsOIDString(extensionsText);
    // Copied after the loop so that it includes the lines the extensions added. The display name
    // comes last because it reads the subject and issuer fields and both dates.
    info->SetSubjectString(info->SubjectOIDString());
    info->SetCertName(CertDisplayName(*info));
}

// Builds the holder, the validity period and the issuer into one line. Organisation "Org" with
// surname "Surname" and name "Name" gives "Surname Name (Org)" before the period; when the
// organisation, or the common name in its place, already equals "Surname Name", it is shown once
// without brackets.
std::string TSimpleSignVerify::CertDisplayName(const TCertInfo& info) const
{
    const auto organisation = info.GetSubjectFieldByOIDName("2.5.4.10");
    std::string holder
        = organisation.empty() ? info.GetSubjectFieldByOIDName("2.5.4.3") : organisation;
    const auto surname = Trim(info.GetSubjectFieldByOIDName("2.5.4.4"));
    const auto name = Trim(info.GetSubjectFieldByOIDName("2.5.4.41"));
    const auto person = surname + " " + name;
    if (UpperLatinOnly(Trim(holder)) != UpperLatinOnly(person)) {
        // Without a surname, the common name stands before the name.
        const auto first
            = surname.empty() ? Trim(info.GetSubjectFieldByOIDName("2.5.4.3")) : surname;
        holder = first + " " + name + " (" + holder + ")";
    }
    const auto issuerOrganisation = info.GetIssuerFieldByOIDName("2.5.4.10");
    const auto issuer
        = issuerOrganisation.empty() ? info.GetIssuerFieldByOIDName("2.5.4.3") : issuerOrganisation;
    // 0 stands for a date that is not known and is shown as nothing instead of as the first day of
    // the count.
    const auto dateText = [this](TDateTime value) {
        return value == 0 ? std::string() : FormatDateTime(ShortDateFormat, value);
    };
    return holder + " на период с " + dateText(info.ValidFrom()) + " по " + dateText(info.ValidTo())
        + " выдан " + issuer;
}

// Writes the service's record in the same "OID=value" lines that a decoded certificate yields, so
// later lookups need not know the source. info is not cleared first: fields that are not set here,
// such as the public key's SHA-1, keep what they held.
void TSimpleSignVerify::GetCertificateInfoFromCryptoService(
    TCertInfo& info, const TCertificateInfo& certificate, const TVerifyInfo* verification)
{
    const auto& c = certificate;
    info.SetValidFrom(c.ValidFrom);
    info.SetValidTo(c.ValidTo);
    info.SetProviderType(CRYPTOSERVICE_PROVIDER_TYPE);
    info.SetPublicKey(c.PublicKey);
    // Counts the UTF-16 units of the key's text, so a key text of 128 Latin characters gives 128.
    // The certificate path counts the bytes of the key instead.
    info.SetPublicKeyLength(static_cast<std::int32_t>(Utf8ToUtf16le(c.PublicKey).size() / 2));
    info.SetSerialNumber(c.IDCertificate);

    // These lines are written even when their value is empty. Where GetOIDAlias knows an alias,
    // the OID is given in its aliased form, as it is for a decoded certificate.
    std::string subject = "2.5.4.3=" + c.SubjectCommonName + "\r\n2.5.4.10="
        + c.SubjectOrganizationName + "\r\n2.5.4.6=" + c.SubjectCountryName + "\r\n2.5.4.8="
        + c.SubjectRegion + "\r\n2.5.4.7=" + c.SubjectCity + "\r\n2.5.4.9=" + c.SubjectStreet
        + "\r\n2.5.4.4=" + c.SubjectSurName + "\r\n2.5.4.11=" + c.SubjectOrganizationUnit
        + "\r\n2.5.4.12=" + c.SubjectTitle + "\r\n2.5.4.41=" + c.SubjectSubjectName
        + "\r\n2.5.4.17=" + c.SubjectZip + "\r\n1.3.6.1.4.1.12156.2.2.5=" + c.SubjectDistrict
        + "\r\n1.2.840.113549.1.9.1=" + c.IssuerMail + "\r\n1.3.6.1.4.1.12656.104.3=" + c.UNP
        + "\r\n1.3.6.1.4.1.12656.5.3=" + c.PassportSerial + "\r\n1.3.6.1.4.1.12156.2.2.17="
        + c.PassportInfo + "\r\n1.3.6.1.4.1.12156.2.2.2.1=" + c.SubjectCredentialDocum
        + "\r\n1.3.6.1.4.1.12156.2.2.2.2=" + c.SubjectCredentialNum
        + "\r\n1.2.643.6.3.1.2.1=" + c.IncorporationForm;
    const std::pair<TDateTime, const char*> dates[] = {
        {c.SubjectCredentialDate, "1.3.6.1.4.1.12156.2.2.2.3="},
        {c.SubjectCredentialDateBegin, "1.3.6.1.4.1.12156.2.2.2.4="},
        {c.SubjectCredentialDateEnd, "1.3.6.1.4.1.12156.2.2.2.5="},
    };
    for (const auto& [value, prefix] : dates) {
        // The cast drops the time of day, so any value below 1 counts as not given and its line is
        // left out. A value of 45000 adds a line ending in "=45000", the same form DateToDayNumber
        // produces.
        if (static_cast<long long>(value) > 0) {
            subject += "\r\n" + std::string(prefix) + FloatText(value, DecimalSeparator);
        }
    }
    // Written for every record, unlike the dates above. It is the same OID that
    // MergeAvestAttrCertInfo requires before it merges an attribute certificate.
    subject += std::string("\r\n1.3.6.1.4.1.40346.1=") + (c.IsCanBeVisitor ? "99" : "11");
    info.SetSubjectString(subject);
    info.SetSubjectOIDString(subject);
    info.SetSubjectX500String("CN=" + c.SubjectCommonName + "\r\nO=" + c.SubjectOrganizationName
        + "\r\nC=" + c.SubjectCountryName + "\r\nS=" + c.SubjectRegion + "\r\nL=" + c.SubjectCity
        + "\r\nSTREET=" + c.SubjectStreet + "\r\nOU=" + c.SubjectOrganizationUnit
        + "\r\nT=" + c.SubjectTitle + "\r\nSN=" + c.SubjectSurName + " " + c.SubjectSubjectName
        + "\r\nE=" + c.IssuerMail);
    const std::string issuer = "2.5.4.3=" + c.IssuerCommonName
        + "\r\n2.5.4.10=" + c.IssuerOrganizationName + "\r\n2.5.4.6=" + c.IssuerCountryName
        + "\r\n2.5.4.8=" + c.IssuerRegion + "\r\n2.5.4.7=" + c.IssuerCity
        + "\r\n2.5.4.9=" + c.IssuerStreet + "\r\n1.2.840.113549.1.9.1=" + c.IssuerMail;
    info.SetIssuerString(issuer);
    info.SetIssuerOIDString(issuer);
    info.SetIssuerX500String("CN=" + c.IssuerCommonName + "\r\nO=" + c.IssuerOrganizationName
        + "\r\nC=" + c.IssuerCountryName + "\r\nS=" + c.IssuerRegion + "\r\nL=" + c.IssuerCity
        + "\r\nSTREET=" + c.IssuerStreet + "\r\nE=" + c.IssuerMail);
    // The standard X.509 extension OIDs: authority key identifier, basic constraints, key usage,
    // subject key identifier and extended key usage. They are joined like the extension lines of a
    // decoded certificate.
    info.SetExtensionsOIDString("2.5.29.35=" + c.IssuerKeyldentifier
        + "\r\n2.5.29.19=" + c.SubjectType + "\r\n2.5.29.15=" + c.KeyUsage
        + "\r\n2.5.29.14=" + c.Keyldentifier + "\r\n2.5.29.37=" + c.ExtendedKeyUsage);
    info.SetCertName(c.CertSubjectName());
    // Without a verification result the signing time already in info stays as it is.
    if (verification != nullptr) {
        info.SetSigningTime(verification->SigningDate);
    }
}

// Reads in two calls: the first, with no buffer, asks for the size, and the second fetches the
// text. name1 and name2 tell the two calls apart in an error report.
std::string TSimpleSignVerify::ReadAvCmAttr(AvCmHandle cert, std::uint32_t attribute,
    std::uint32_t index, AvCmHandle session, std::string_view name1, std::string_view name2)
{
    std::uint32_t size = 0;
    CheckAvCmResult(
        name1, AvestApi().AvCmGetCertAttr(cert, attribute, &index, nullptr, &size, 0), session);
    return ReadAvCmText(cert, attribute, index, size, session, name2);
}

// The text of an attribute whose size (terminating zero included) is known.
std::string TSimpleSignVerify::ReadAvCmText(AvCmHandle cert, std::uint32_t attribute,
    std::uint32_t index, std::uint32_t size, AvCmHandle session, std::string_view name)
{
    // The size includes the terminating zero, so 1 means an empty text and no second call is
    // needed. It also keeps buffer.size() - 1 below at 1 or more.
    if (size <= 1) {
        return {};
    }
    // Limits the buffer to 1048576 bytes, whatever size the library reports.
    if (size > (1u << 20)) {
        throw std::runtime_error("AvCmGetCertAttr: attribute too long");
    }
    std::string buffer(size, '\0');
    CheckAvCmResult(name,
        AvestApi().AvCmGetCertAttr(cert, attribute, &index, buffer.data(), &size, 0), session);
    // Cuts at the first zero byte; if none was written, the last byte is dropped as the
    // terminator's place. For "2.5.4" the size is 6, strlen gives 5, and 5 characters remain.
    buffer.resize(std::min<std::size_t>(std::strlen(buffer.c_str()), buffer.size() - 1));
    // The library's texts are in the ANSI code page, while TCertInfo is filled with UTF-8.
    return AnsiToUtf8(buffer);
}

// Works in two passes: the first looks for the permission OID, the second carries the attributes
// into the subject text, replacing fields of the same OID.
void TSimpleSignVerify::MergeAvestAttrCertInfo(
    AvCmHandle session, AvCmHandle attrCert, TCertInfo& info)
{
    const auto& api = AvestApi();
    std::uint32_t size = 0;
    CheckAvCmResult("AvCmGetCertAttrAVCM_ATTR_COUNT1",
        api.AvCmGetCertAttr(attrCert, AVCM_ATTR_COUNT, nullptr, nullptr, &size, 0), session);
    std::uint32_t count = 0;
    // Tells the library how much room count has, regardless of the size the first call reported.
    size = sizeof count;
    CheckAvCmResult("AvCmGetCertAttrAVCM_ATTR_COUNT2",
        api.AvCmGetCertAttr(attrCert, AVCM_ATTR_COUNT, nullptr, &count, &size, 0), session);

    const auto readOid = [&](std::uint32_t i) {
        return ReadAvCmAttr(attrCert, AVCM_ATTR_OID, i, session, "AvCmGetCertAttrAVCM_ATTR_OID1",
            "AvCmGetCertAttrAVCM_ATTR_OID2");
    };

    // All OIDs are looked through before info is touched, so a certificate without the permission
    // OID changes nothing, wherever in the list that OID might have stood.
    bool hasPermission = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (readOid(i) == "1.3.6.1.4.1.40346.1") {
            hasPermission = true;
        }
    }
    if (!hasPermission) {
        return;
    }

    // Takes one field's line out of the subject text; a field that is missing or has an empty
    // value is left alone.
    const auto removeLine = [&info](const std::string& oid) {
        if (info.GetSubjectFieldByOIDName(oid).empty()) {
            return;
        }
        std::string subject = info.SubjectString();
        const auto pos = subject.find(oid + "=");
        if (pos == std::string::npos) {
            return;
        }
        const auto end = subject.find("\r\n", pos);
        subject.erase(pos, end == std::string::npos ? std::string::npos : end + 2 - pos);
        info.SetSubjectString(subject);
    };

    static constexpr std::array<std::string_view, 5> kAddress
        = {"2.5.4.17", "2.5.4.6", "2.5.4.8", "2.5.4.7", "2.5.4.9"};
    bool addressRemoved = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The library takes the index by pointer; a copy keeps the loop counter out of its reach.
        std::uint32_t index = i;
        std::uint32_t oidSize = 0;
        std::uint32_t valueSize = 0;
        CheckAvCmResult("AvCmGetCertAttrAVCM_ATTR_OID1",
            api.AvCmGetCertAttr(attrCert, AVCM_ATTR_OID, &index, nullptr, &oidSize, 0), session);
        CheckAvCmResult("AvCmGetCertAttrAVCM_ATTR_AS_STRING1",
            api.AvCmGetCertAttr(attrCert, AVCM_ATTR_AS_STRING, &index, nullptr, &valueSize, 0),
            session);
        std::string oid = ReadAvCmText(
            attrCert, AVCM_ATTR_OID, index, oidSize, session, "AvCmGetCertAttrAVCM_ATTR_OID2");
        std::string value = ReadAvCmText(attrCert, AVCM_ATTR_AS_STRING, index, valueSize, session,
            "AvCmGetCertAttrAVCM_ATTR_AS_STRING2");
        if (!addressRemoved && std::find(kAddress.begin(), kAddress.end(), oid) != kAddress.end()) {
            addressRemoved = true;
            for (const auto addressOid : kAddress) {
                removeLine(std::string(addressOid));
            }
        }
        if (oid == "2.5.29.37") {
            for (const auto& form : kIncorporationForms) {
                if (value.find(form.Searched) != std::string::npos) {
                    oid = form.Oid;
                    value = form.Value;
                    break;
                }
            }
        }
        // Has to come after the form is chosen and before the date test, which knows the aliased
        // OIDs: 1.3.6.1.4.1.12656.113.3 becomes 1.3.6.1.4.1.12156.2.2.2.3 and is then treated as a
        // date.
        oid = GetOIDAlias(oid);
        if ((oid == "1.3.6.1.4.1.12156.2.2.2.3" || oid == "1.3.6.1.4.1.12156.2.2.2.4"
                || oid == "1.3.6.1.4.1.12156.2.2.2.5")
            && !value.empty()) {
            // A text that is not a date throws and ends the merge; attributes merged before it
            // stay in info.
            value = DateToDayNumber(value);
        }
        // Done under the aliased OID, the one the line is stored with, so that of two attributes
        // with the same OID and non-empty values the later one remains.
        removeLine(oid);
        if (!oid.empty() || !value.empty()) {
            // The closing line break lets the next line be appended directly and gives removeLine
            // the end to look for.
            info.SetSubjectString(info.SubjectString() + oid + "=" + value + "\r\n");
        }
        // Brought into step after each attribute, so the two subject texts agree even if a later
        // attribute fails.
        info.SetSubjectOIDString(info.SubjectString());
    }
}

} // namespace quillor
