#pragma once
// Certificate decoding as the platform's certificate functions do it: names in the X.500
// short-name and dotted-identifier notations, extension values as one line of text, the Unicode
// any-string form, the hash of the public key information. Failures return false with the last
// error set.
#include <cstdint>
#include <openssl/x509.h>
#include <string>
#include <string_view>
#include <vector>

namespace quillor::platform {

inline constexpr std::uint32_t CERT_SIMPLE_NAME_STR = 1;
inline constexpr std::uint32_t CERT_OID_NAME_STR = 2;
inline constexpr std::uint32_t CERT_X500_NAME_STR = 3;
inline constexpr std::uint32_t CERT_NAME_STR_CRLF_FLAG = 0x08000000;
inline constexpr std::uint32_t CERT_NAME_STR_NO_QUOTING_FLAG = 0x10000000;

// The name's attributes in encoded order, one RDN per line (CR LF with CERT_NAME_STR_CRLF_FLAG,
// else ", "), values of a multi-valued RDN joined by " + ".
bool CertNameToStr(const X509_NAME* name, std::uint32_t flags, std::string& text);

// The DER content octets of the serial number, least significant byte first.
std::string SerialNumberLittleEndian(const X509* cert);
// The subject public key value (the bit string's bytes).
std::string PublicKeyBits(const X509* cert);
// SHA-1 of the DER subject public key information.
bool HashPublicKeyInfo(const X509* cert, std::string& sha1);
// Validity bounds as calendar fields in UTC; false when the time does not convert.
struct TUtcFields {
    int Year, Month, Day, Hour, Minute, Second;
};
bool NotBefore(const X509* cert, TUtcFields& fields);
bool NotAfter(const X509* cert, TUtcFields& fields);
// The same for any ASN.1 time (a signing time, a revocation date); CRYPT_E_BAD_ENCODE otherwise.
bool Asn1TimeFields(const ASN1_TIME* time, TUtcFields& fields);

struct TExtension {
    std::string oid;
    std::string Value; // DER of the extension value
    bool Critical = false;
};
std::vector<TExtension> Extensions(const X509* cert);

// An extension value rendered as one line: the known extensions in words, others as the
// bytes in two-digit lower-case hexadecimal separated by blanks.
bool FormatObject(std::string_view oid, std::string_view valueDer, std::string& text);
// A DER character string of any kind, as UTF-8 text.
bool DecodeUnicodeAnyString(std::string_view valueDer, std::string& text);

std::string ToHexUpper(std::string_view bytes);

} // namespace quillor::platform
