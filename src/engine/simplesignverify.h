#pragma once
// TSimpleSignVerify: the signing engine. Provider discovery and the Avest message API binding,
// key containers and the certificate list, certificate decoding, detached signing. The engine is
// the facade: each key is served by the store its provider belongs to (engine/key_store.h), picked
// from the engine's table of stores.
#include "common/datetime.h"
#include "engine/avcmapi.h"
#include "engine/avest_library.h"
#include "engine/certinfo.h"
#include "engine/containerinfo.h"
#include "engine/cryptoerror.h"
#include "engine/key_store.h"
#include "engine/verify.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;

namespace quillor {

namespace platform {
class TCryptContext;
struct TSigningTimeFields;
} // namespace platform

class TIniFile;
class TSoftwareKeyStore;
struct TCertificateInfo;
class TSignListBytes;
struct TVerifyInfo;

enum TChainEngine { ceCurrentUser, ceLocalMachine };
enum TSiteCRL { scStore, scFile };

using ArrayofProvidersType = std::vector<std::uint32_t>;

// The Avest library's name on this platform unless a setting names another.
inline constexpr const char* kDefaultAvestLibrary = "libAvCryptMail.so";

class TSimpleSignVerify {
public:
    TSimpleSignVerify();
    virtual ~TSimpleSignVerify();
    TSimpleSignVerify(const TSimpleSignVerify&) = delete;
    TSimpleSignVerify& operator=(const TSimpleSignVerify&) = delete;

    // Settings.
    std::string Name = "SimpleSignVerify";
    TChainEngine ChainEngine = ceCurrentUser;
    TSiteCRL SiteCRL = scStore;
    std::string DirectoryCRL;
    std::string CryptoServer = "127.0.0.1";
    std::int32_t CryptoPort = 49018;
    std::int32_t CryptoSendTimeOut = 300;
    std::int32_t CryptoReciveTimeOut = 600;
    std::string IdCardReaderURL;
    std::string AvestLibraryName = kDefaultAvestLibrary;
    // The user's short date format and decimal separator (display names, CryptoService dates).
    std::string ShortDateFormat = "dd.mm.yyyy";
    char DecimalSeparator = ',';
    // Told what the engine passes over and why (the agent's debug log); may stay empty.
    std::function<void(const std::string&)> OnDebug;

    // Reads overrides from a section of the settings file (CryptoServer, CryptoPort,
    // CryptoSendTimeOut, CryptoReciveTimeOut, IdCardReaderURL, AvestLibrary, ProvidersFile).
    void LoadSettings(const TIniFile& ini, std::string_view section = "SimpleSignVerify");

    bool IsAvestChecked() const { return FIsAvestChecked; }
    bool IsAvestExists() const { return FIsAvestExists; }
    bool IsAvestBelProExists() const { return FIsAvestBelProExists; }
    bool IsAvestBound() const { return m_fAvestLibrary != nullptr; }
    // The message library this engine loaded, null while none is; it stays loaded until the
    // engine ends.
    const TAvestLibrary* AvestLibrary() const { return m_fAvestLibrary.get(); }

    // The key stores, asked in order by the provider a key belongs to (the software containers
    // last, for every provider no other store claims). A store added here takes part in listing,
    // signing and verification.
    TKeyStoreTable& KeyStores() { return m_fKeyStores; }
    const TKeyStoreTable& KeyStores() const { return m_fKeyStores; }

    // Provider discovery; binds the Avest message API when an Avest provider is installed.
    ArrayofProvidersType GetCryptoProvidersType();
    // Raises a plain exception "<text> (<operation>) <result - E82A0100>" for a non-zero result.
    void CheckAvCmResult(std::string_view operation, AvCmResult result, AvCmHandle session);

    // Key containers.
    void GetContainerInfo(const std::string& sContainerNameUnique, TContainerInfo& containerInfo,
        std::uint32_t providerType);
    void GetContainerList(TContainerList& containerList, TSignContainerList signCont);
    void CheckIsCryptoServiceLive(bool& isCryptoServiceLive, std::string& checkMessage);
    void GetCertificateList(std::vector<std::string>& certificateList);

    // Certificate decoding.
    void GetCertificateInfoFromStream(const std::string& msCertificate, TCertInfo& certificateInfo);
    void GetCertificateInfoFromFile(const std::string& sCertFileName, TCertInfo& certificateInfo);
    void GetCertificateInfoFromStreamPEM(std::string& msCertificate, TCertInfo& certificateInfo);
    void GetCertificateInfoFromFilePEM(
        const std::string& sCertFileName, TCertInfo& certificateInfo);
    void GetCertificateInfoFromContext(const x509_st* context, TCertInfo* info);
    void GetCertificateInfoFromCryptoService(
        TCertInfo& info, const TCertificateInfo& certificate, const TVerifyInfo* verification);
    void MergeAvestAttrCertInfo(AvCmHandle session, AvCmHandle attrCert, TCertInfo& info);
    static std::string GetOIDAlias(std::string_view oid);

    // Verification of a detached signature over a text; the first form uses provider type 421
    // and CryptoService's default address and time-outs, the second the component's settings.
    // RevocationCheckingTime (Avest way only): 0 or less means none.
    void Verify(const std::string& msText, const std::string& msSignature, TEDInfo& EDInfo,
        TCertInfo& CertificateInfo, TDateTime RevocationCheckingTime);
    void Verify(const std::string& msText, const std::string& msSignature, TEDInfo& EDInfo,
        TCertInfo& CertificateInfo, std::int32_t iProviderType, TDateTime RevocationCheckingTime);
    void Verify(const std::string& msText, const std::string& msSignature, TEDInfo& EDInfo,
        TCertInfo& CertificateInfo, std::int32_t iProviderType, const std::string& ipAddressCS,
        std::int32_t portCS, std::int32_t sendTimeoutCS, std::int32_t reciveTimeoutCS,
        TDateTime RevocationCheckingTime);

    // Signing. ASigningTime 0 means now. textSha256, when known, is the SHA-256 of textStream:
    // a key held here then signs without reading the text again.
    void SignByCont(const TContainerInfo* containerInfo, const std::string& password,
        const std::string& textStream, std::string& signatureStream, TCertInfo* certificateInfo,
        TDateTime signingTime, std::string_view textSha256 = {});
    void SignByCert(const std::string& signerNameAsCertId, const std::string& password,
        const std::string& text, std::string& signature, TCertInfo* certificateInfo);

    // Stream and Base64 helpers.
    static bool EncodeMIME(const std::string& inStream, std::string& str64);
    static bool DecodeMIME(const std::string& str64, std::string& outStream);
    static void AnsiStringToMemoryStream(std::string_view inStr, std::string& outStream);
    static void LoadMemoryStreamFromFile(std::string& stream, const std::string& fileName);

    // Batch signing (batch_sign.cpp): lists joined by "@!@!@!", answered as tagged signatures.
    void SignStringArrayByCont(const TContainerInfo* containerInfo, const std::string& password,
        const std::string& encodedFilesList, std::string& encodedSignaturesList,
        TCertInfo& certificateInfo, TDateTime signingTime, bool isStringInBase64);
    void SignStringArrayByIDCRD(const std::string& encodedFilesList,
        std::string& encodedSignaturesList, bool isStringInBase64);
    void SignByIDCard(const std::string& textStream, std::string& encodedSignature,
        std::int32_t& providerType, TDateTime signingTime);

    // Attribute certificate import and key generation (attrcert_keys.cpp).
    void ImportAvestAttrCertifite(const std::string& certificate);
    void GenerateContactKeys(const std::string& subscriberInfo, std::string& certificateRequest,
        std::string& signPublicKey, std::string& crptPublicKey);

private:
    friend class TSoftwareKeyStore; // the chain-based verification checks revocation list files

    // Hides the free CheckCryptoResult in the engine's members: a failure's reason goes to OnDebug.
    void CheckCryptoResult(bool result) const;
    // The key stores check with the free function: what they throw passes here on its way out.
    void ReportCryptoReason(ECryptoError& error) const;
    template <typename Call> void InStore(Call&& call) const
    {
        try {
            call();
        } catch (ECryptoError& e) {
            ReportCryptoReason(e);
            throw;
        }
    }
    void BindAvestApi();
    const TAvCmEntryPoints& AvestApi() const;
    std::string CertDisplayName(const TCertInfo& info) const;
    void CheckRevocationListFiles(const x509_st* signer, TEDInfo& info);
    std::string FormatUserDateTime(TDateTime value) const;
    std::string ReadAvCmAttr(AvCmHandle cert, std::uint32_t attribute, std::uint32_t index,
        AvCmHandle session, std::string_view name1, std::string_view name2);
    std::string ReadAvCmText(AvCmHandle cert, std::uint32_t attribute, std::uint32_t index,
        std::uint32_t size, AvCmHandle session, std::string_view name);

    bool FIsAvestChecked = false;
    bool FIsAvestExists = false;
    bool FIsAvestBelProExists = false;
    std::unique_ptr<TAvestLibrary> m_fAvestLibrary;
    TKeyStoreTable m_fKeyStores;
    TSoftwareKeyStore* m_softwareStore = nullptr; // the table's fallback
};

// The signing time a signature carries: the given one, or the local clock when it is 0.
TDateTime SigningTimeOrNow(TDateTime signingTime);
// The date and time of value as the signing-time attribute takes them.
platform::TSigningTimeFields SigningTimeFieldsOf(TDateTime value);

} // namespace quillor
