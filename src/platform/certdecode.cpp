/*
 * Turns OpenSSL certificate objects and raw DER into plain strings, byte strings and calendar
 * fields. No state is kept between calls, and results are copies, so they outlive the certificate
 * they came from. Name attributes and any-strings both pass through StringValue, while extension
 * values go from Extensions to FormatObject, which tries OpenSSL's own printer and falls back to a
 * hex dump. Functions returning bool report failure through Fail or FailOpenSsl; those returning a
 * string give an empty one instead. Buffers that OpenSSL allocates are handed to a TOsslBytes
 * owner at once, so early returns release them too.
 */
#include "platform/certdecode.h"

#include "platform/lasterror.h"
#include "platform/ossl.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

namespace quillor::platform {

namespace {

// The last argument 1 asks for the dotted form even where OpenSSL knows a name. OBJ_obj2txt
// returns the length the full text needs, not what it wrote, hence the cap: an identifier of 200
// characters gives n = 200, but only the 127 that fit before the terminator are copied.
std::string ObjectId(const ASN1_OBJECT* object)
{
    char buffer[128];
    const int n = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    return n > 0
        ? std::string(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1)))
        : std::string();
}

// Exact match on the dotted text. An identifier outside the table keeps its number behind a
// prefix, so "1.2.3" becomes "OID.1.2.3" and no attribute is dropped from a name.
std::string X500ShortName(const std::string& oid)
{
    struct TEntry {
        const char* oid;
        const char* name;
    };
    static constexpr TEntry kNames[] = {
        {"2.5.4.3", "CN"},
        {"2.5.4.7", "L"},
        {"2.5.4.10", "O"},
        {"2.5.4.11", "OU"},
        {"1.2.840.113549.1.9.1", "E"},
        {"2.5.4.6", "C"},
        {"2.5.4.8", "S"},
        {"2.5.4.9", "STREET"},
        {"2.5.4.12", "T"},
        {"2.5.4.42", "G"},
        {"2.5.4.43", "I"},
        {"2.5.4.4", "SN"},
        {"0.9.2342.19200300.100.1.25", "DC"},
        {"2.5.4.5", "SERIALNUMBER"},
        {"2.5.4.13", "Description"},
        {"2.5.4.17", "PostalCode"},
        {"2.5.4.18", "POBox"},
        {"2.5.4.20", "Phone"},
        {"2.5.4.24", "X21Address"},
        {"2.5.4.46", "dnQualifier"},
    };
    for (const auto& entry : kNames) {
        if (oid == entry.oid) {
            return entry.name;
        }
    }
    return "OID." + oid;
}

// Converts by the string's own ASN.1 type, so a two-byte BMPString and a UTF8String with the same
// characters give the same result. A negative length means no conversion was possible, and the raw
// octets are shown instead; zero is a valid empty string.
std::string StringValue(const ASN1_STRING* value)
{
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) {
        ERR_clear_error(); // not text: shown as hex, which is all a caller gets either way
        return ToHexUpper(
            std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                static_cast<std::size_t>(ASN1_STRING_length(value))));
    }
    const TOsslBytes owner(utf8);
    return std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
}

} // namespace

// Writes fields only on success, so a caller's earlier values survive a failure.
bool Asn1TimeFields(const ASN1_TIME* time, TUtcFields& fields)
{
    std::tm tm {};
    // ASN1_TIME_to_tm takes a null time to mean the current time, so without this test an absent
    // date would be reported as now.
    if (time == nullptr) {
        return Fail(CRYPT_E_BAD_ENCODE);
    }
    if (ASN1_TIME_to_tm(time, &tm) != 1) {
        return FailOpenSsl(CRYPT_E_BAD_ENCODE, "ASN1_TIME_to_tm");
    }
    // struct tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 becomes 2024
    // and 1. The order must follow the members of TUtcFields.
    fields = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    return true;
}

namespace {

// Puts a blank before each byte except the first: 0x0A 0xFF gives "0a ff".
std::string HexDump(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        // char may be signed; without the cast a byte of 0x80 or more could shift to a negative
        // index into the digits.
        const auto b = static_cast<unsigned char>(c);
        if (!text.empty()) {
            text.push_back(' ');
        }
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

} // namespace

// Two digits per byte with no separator, so 0x0A 0xFF gives "0AFF" and leading zeros are kept.
std::string ToHexUpper(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

// Appends one attribute per pass, as separator, optional type and value. A name without entries
// succeeds with empty text. An unknown notation fails on the first entry, before anything has been
// appended.
bool CertNameToStr(const X509_NAME* name, std::uint32_t flags, std::string& text)
{
    text.clear();
    if (name == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The low 16 bits select the notation and the higher ones are modifiers: 0x08000003 means
    // X.500 short names with CR LF between RDNs.
    const std::uint32_t kind = flags & 0xFFFF;
    const std::string rdnSeparator = (flags & CERT_NAME_STR_CRLF_FLAG) ? "\r\n" : ", ";
    int lastSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int set = X509_NAME_ENTRY_set(entry);
        if (i > 0) {
            // Attributes of one RDN share a set number and stand next to each other, so comparing
            // with the previous entry is enough. Sets 0, 1, 1 with values a, b, c give "a, b + c"
            // in the simple notation.
            text += set == lastSet ? " + " : rdnSeparator;
        }
        lastSet = set;
        const std::string oid = ObjectId(X509_NAME_ENTRY_get_object(entry));
        std::string value = StringValue(X509_NAME_ENTRY_get_data(entry));
        // A value containing a separator or another special character is wrapped in quotes, with
        // inner quotes doubled, so that it cannot be mistaken for several attributes: a "b", c
        // becomes "a ""b"", c".
        if (!(flags & CERT_NAME_STR_NO_QUOTING_FLAG)
            && value.find_first_of(",+=\"\r\n<>#;") != std::string::npos) {
            std::string quoted = "\"";
            for (const char c : value) {
                quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            }
            value = quoted + "\"";
        }
        switch (kind) {
        case CERT_SIMPLE_NAME_STR:
            text += value;
            break;
        case CERT_OID_NAME_STR:
            text += oid + "=" + value;
            break;
        case CERT_X500_NAME_STR:
            text += X500ShortName(oid) + "=" + value;
            break;
        default:
            return Fail(ERROR_INVALID_PARAMETER);
        }
    }
    return true;
}

// Goes through the DER encoding because the content octets include the sign octet, which the
// magnitude held in ASN1_INTEGER lacks. Serial 0x80 is encoded as 02 02 00 80, its content is 00
// 80, and the result is 80 00.
std::string SerialNumberLittleEndian(const X509* cert)
{
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_INTEGER(serial, &der);
    const TOsslBytes owner(der);
    if (n <= 0) {
        return {};
    }
    const std::string encoded(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    // Skip the tag and the length octets: the content octets are the serial as encoded.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(encoded.data());
    long length = 0;
    int tag = 0;
    int cls = 0;
    const unsigned char* content = p;
    // Moves content past the tag and length octets and stores the content's size in length. Bit
    // 0x80 of the result marks a header that could not be read.
    if (ASN1_get_object(&content, &length, &tag, &cls, n) & 0x80) {
        ERR_clear_error(); // cannot happen for what i2d wrote; an empty serial says enough
        return {};
    }
    std::string bytes(reinterpret_cast<const char*>(content), static_cast<std::size_t>(length));
    return {bytes.rbegin(), bytes.rend()};
}

// The pointer obtained here is lent by the certificate, so the bytes are copied out. They exclude
// the algorithm identifier.
std::string PublicKeyBits(const X509* cert)
{
    const unsigned char* pk = nullptr;
    int length = 0;
    if (X509_PUBKEY_get0_param(nullptr, &pk, &length, nullptr, X509_get_X509_PUBKEY(cert)) != 1) {
        return {};
    }
    return {reinterpret_cast<const char*>(pk), static_cast<std::size_t>(length)};
}

// The hash covers the algorithm identifier as well as the key, so it differs from a hash over
// PublicKeyBits. The result is 20 raw bytes, not hex, and sha1 is left alone on failure.
bool HashPublicKeyInfo(const X509* cert, std::string& sha1)
{
    unsigned char* der = nullptr;
    const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    const TOsslBytes owner(der);
    if (n <= 0) {
        return FailOpenSsl(CRYPT_E_BAD_ENCODE, "i2d_X509_PUBKEY");
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const int ok = EVP_Digest(der, static_cast<std::size_t>(n), md, &len, EVP_sha1(), nullptr);
    if (ok != 1) {
        return FailOpenSsl(NTE_FAIL, "EVP_Digest");
    }
    sha1.assign(reinterpret_cast<char*>(md), len);
    return true;
}

bool NotBefore(const X509* cert, TUtcFields& fields)
{
    return Asn1TimeFields(X509_get0_notBefore(cert), fields);
}

bool NotAfter(const X509* cert, TUtcFields& fields)
{
    return Asn1TimeFields(X509_get0_notAfter(cert), fields);
}

// Keeps the certificate's order. The oid and Value of an element are in the form FormatObject
// takes.
std::vector<TExtension> Extensions(const X509* cert)
{
    std::vector<TExtension> result;
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
        result.push_back({ObjectId(X509_EXTENSION_get_object(ext)),
            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                static_cast<std::size_t>(ASN1_STRING_length(data))),
            X509_EXTENSION_get_critical(ext) != 0});
    }
    return result;
}

// OpenSSL's printer wants a whole extension, so one is rebuilt around the value. Only an
// identifier that does not parse is a failure; a value the printer cannot handle still yields
// text.
bool FormatObject(std::string_view oid, std::string_view valueDer, std::string& text)
{
    text.clear();
    // The 1 admits only the dotted form, so a name such as "CN" is refused.
    TOsslPtr<ASN1_OBJECT, ASN1_OBJECT_free> object(OBJ_txt2obj(std::string(oid).c_str(), 1));
    if (!object) {
        return FailOpenSsl(CRYPT_E_BAD_ENCODE, "OBJ_txt2obj");
    }
    TOsslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> octets(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(octets.get(), reinterpret_cast<const unsigned char*>(valueDer.data()),
        static_cast<int>(valueDer.size()));
    // The extension takes its own copies of the identifier and octets, so all three owners can
    // free independently. The critical flag is passed as 0 because the printer does not show it.
    TOsslPtr<X509_EXTENSION, X509_EXTENSION_free> ext(
        X509_EXTENSION_create_by_OBJ(nullptr, object.get(), 0, octets.get()));
    TBioPtr bio(BIO_new(BIO_s_mem()));
    // X509V3_EXT_DEFAULT makes the printer fail on extensions it does not know rather than write
    // something of its own, which leads to the hex dump below.
    if (ext && X509V3_EXT_print(bio.get(), ext.get(), X509V3_EXT_DEFAULT, 0) == 1) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        const std::string printed(data, static_cast<std::size_t>(size));
        // One line: the printer's line breaks (and the indentation after them) become ", ".
        std::size_t pos = 0;
        // Trims each line and skips blank ones, so no empty item appears between separators:
        // "DNS:a", a line break, four blanks, "URI:b" and a final line break give "DNS:a, URI:b".
        while (pos < printed.size()) {
            const auto nl = printed.find('\n', pos);
            std::string line
                = printed.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
                line.pop_back();
            }
            const auto first = line.find_first_not_of(' ');
            if (first != std::string::npos) {
                if (!text.empty()) {
                    text += ", ";
                }
                text += line.substr(first);
            }
            if (nl == std::string::npos) {
                break;
            }
            pos = nl + 1;
        }
        if (!text.empty()) {
            return true;
        }
    }
    ERR_clear_error(); // no printer for it: the hex dump is the answer, not a failure
    text = HexDump(valueDer);
    return true;
}

// Parses the value whatever its type, then admits only character strings; 1E 02 00 41, a
// BMPString, gives "A". Unparsable input and other types both end in CRYPT_E_ASN1_BADTAG with text
// unchanged.
bool DecodeUnicodeAnyString(std::string_view valueDer, std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(valueDer.data());
    TOsslPtr<ASN1_TYPE, ASN1_TYPE_free> value(
        d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(valueDer.size())));
    if (!value) {
        return FailOpenSsl(CRYPT_E_ASN1_BADTAG, "d2i_ASN1_TYPE");
    }
    switch (value->type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_VIDEOTEXSTRING:
    case V_ASN1_GENERALSTRING:
    case V_ASN1_GRAPHICSTRING:
        text = StringValue(value->value.asn1_string);
        return true;
    default:
        return Fail(CRYPT_E_ASN1_BADTAG);
    }
}

} // namespace quillor::platform
