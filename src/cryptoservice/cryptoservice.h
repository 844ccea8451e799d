#pragma once
// The signing engine's whole interface to CryptoService, the local key-holding program reached over
// TCP with framed XML packages.
//
// Conventions shared by every function here:
// - Texts are UTF-8. The texts that CryptoService's peers treat as 8-bit (the certificate fields
//   marked "8-bit" below, the key password, the signature text) pass through the process-wide ANSI
//   code page (common/text.h, windows-1251 by default) at the boundary and are kept as UTF-8 of
//   what that code page can hold: a character the code page lacks arrives as '?', exactly as the
//   8-bit text would carry it.
// - Byte buffers ("memory streams") are std::string. Output buffers are appended to, as a stream is
//   written at its position; callers normally pass an empty buffer.
// - Every entry point returns true on success; on false, AErrorMessage holds a Russian message for
//   the user. No exception ever leaves an entry point.

#include "common/datetime.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillor {

// A length-carrying dynamic byte array.
using ByteArray = std::string;

// One certificate as CryptoService describes it. A new record has empty texts, zero dates (0 = no
// date) and IsCanBeVisitor false.
struct TCertificateInfo {
    std::string IDCertificate; // sent back to CryptoService as the certificate identifier
    TDateTime ValidFrom = 0;
    TDateTime ValidTo = 0;
    // 8-bit texts (see above).
    std::string SubjectCommonName;
    std::string SubjectOrganizationName;
    std::string SubjectCountryName;
    std::string SubjectRegion;
    std::string SubjectDistrict;
    std::string SubjectCity;
    std::string SubjectStreet;
    std::string SubjectZip;
    std::string SubjectTitle;
    std::string SubjectOrganizationUnit;
    std::string SubjectSurName;
    std::string SubjectSubjectName;
    std::string UNP;
    std::string PassportSerial;
    std::string PassportInfo;
    std::string SubjectCredentialDocum;
    std::string SubjectCredentialNum;
    TDateTime SubjectCredentialDate = 0;
    TDateTime SubjectCredentialDateBegin = 0;
    TDateTime SubjectCredentialDateEnd = 0;
    std::string IssuerCommonName;
    std::string IssuerOrganizationName;
    std::string IssuerCountryName;
    std::string IssuerRegion;
    std::string IssuerCity;
    std::string IssuerStreet;
    std::string IssuerMail;
    std::string IssuerKeyldentifier;
    std::string SubjectType;
    std::string KeyUsage;
    std::string Keyldentifier;
    std::string ExtendedKeyUsage;
    std::string PublicKey;
    std::string IncorporationForm;
    bool IsCanBeVisitor = false;

    // The display name, composed on every call: SubjectCommonName, " (" SubjectOrganizationName ")"
    // when that is not empty, " на период с " ValidFrom " по " ValidTo " " IssuerCommonName, the
    // dates in the short date format (certSubjectNameDateFormat()).
    std::string CertSubjectName() const;
};

// The short date pattern of CertSubjectName (FormatDateTime letters); "dd.mm.yyyy" unless set.
std::string CertSubjectNameDateFormat();
void SetCertSubjectNameDateFormat(std::string pattern);

// The records of a certificate list; the array owns them.
using TArrayCertificateInfo = std::vector<TCertificateInfo>;

// CryptoService's verdict on a detached signature.
struct TVerifyInfo {
    bool CertificateValid = false;
    std::string CertificateValidDescription; // set only when CertificateValid is false
    bool SignatureValid = false;
    std::string SignatureValidDescription; // set only when SignatureValid is false
    TDateTime SigningDate = 0; // 0 when CryptoService reports no signing time
};

// The engine's defaults for the connection values.
inline constexpr const char* kDefaultCryptoServer = "127.0.0.1";
inline constexpr int kDefaultCryptoPort = 49018;
inline constexpr int kDefaultCryptoSendTimeOut = 300; // seconds
inline constexpr int kDefaultCryptoReciveTimeOut = 600; // seconds

// The connection values come last in every entry point: CryptoService's dotted IPv4 address, its
// TCP port, and the send and receive time-outs in seconds (each applies to one send or receive).

// The signing certificates that CryptoService holds. ACertificateList is cleared first.
bool GetCertificateListFromCS(TArrayCertificateInfo& certificateList, std::string& AErrorMessage,
    const std::string& server, int port, int sendTimeOut, int reciveTimeOut);

// Signs the whole of AContent with the certificate AIDCertificate (an IDCertificate of the list)
// and the key password APassword; ANow is the signing time, written as given (no zone shift). The
// signature text, as CryptoService encodes it (Base64 of the detached CMS), is appended to
// ASignature; the signer's certificate fills ACertificateInfo.
bool SignStreamWithCS(const std::string& AIDCertificate, const std::string& APassword,
    const ByteArray& AContent, TDateTime ANow, ByteArray& ASignature,
    TCertificateInfo& ACertificateInfo, std::string& AErrorMessage, const std::string& server,
    int port, int sendTimeOut, int reciveTimeOut);

// The same for content given as its Base64 text, exactly as Base64Encode makes it (not empty): the
// text is sent as it is instead of being decoded and encoded again.
bool SignBase64WithCS(const std::string& AIDCertificate, const std::string& APassword,
    std::string_view contentBase64, TDateTime ANow, ByteArray& ASignature,
    TCertificateInfo& ACertificateInfo, std::string& AErrorMessage, const std::string& server,
    int port, int sendTimeOut, int reciveTimeOut);

// Verifies the signature text ASignature (as SignStreamWithCS delivered it) over AContent.
bool VerifySignatureWithCS(const ByteArray& AContent, const ByteArray& ASignature,
    TVerifyInfo& AVerifyInfo, TCertificateInfo& ACertificateInfo, std::string& AErrorMessage,
    const std::string& server, int port, int sendTimeOut, int reciveTimeOut);

// Has CryptoService turn the SOAP document ASoap into an IAP (the certificate request of key
// generation): its bytes are appended to AIap, the public-key texts go to ASignPublicKey and
// ACrptPublicKey (both cleared first).
bool CreateIAPWithCS(const ByteArray& ASoap, ByteArray& AIap, std::string& ASignPublicKey,
    std::string& ACrptPublicKey, std::string& AErrorMessage, const std::string& server, int port,
    int sendTimeOut, int reciveTimeOut);

} // namespace quillor
