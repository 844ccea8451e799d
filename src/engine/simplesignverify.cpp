/*
 * Implements the signing engine: it discovers providers, lists key containers, and signs with a
 * container or with a certificate from the "MY" store. Container work goes through the table of
 * key stores, while signing by certificate opens the key's provider directly and bypasses the
 * table. Discovery comes first, because it sets the Avest flags and loads the Avest library on
 * which the choice of store depends; listing runs it every time, signing by container only if it
 * has not run yet. Platform calls report failure through the thread's last error, which
 * CheckCryptoResult turns into ECryptoError.
 */
#include "engine/simplesignverify.h"

#include "common/base64.h"
#include "common/files.h"
#include "common/ini.h"
#include "common/text.h"
#include "cryptoservice/cryptoservice.h"
#include "engine/avest_store.h"
#include "engine/cryptoservice_store.h"
#include "engine/software_store.h"
#ifdef QUILLOR_PKCS11_TOKENS
#include "engine/token_store.h"
#endif
#include "platform/certdecode.h"
#include "platform/certstore.h"
#include "platform/cmssign.h"
#include "platform/decoders.h"
#include "platform/keycontainer.h"
#include "platform/lasterror.h"
#include "platform/providers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <openssl/objects.h>
#include <stdexcept>

namespace quillor {

namespace {

// The highest provider type that discovery leaves out: type 24 is dropped, type 25 is kept.
constexpr std::uint32_t kMaxPlatformProviderType = 24;

} // namespace

// Carries the time down to whole seconds; a fraction of a second has no field to go to.
platform::TSigningTimeFields SigningTimeFieldsOf(TDateTime value)
{
    const auto parts = DecodeDateTime(value);
    return {parts.Year, parts.Month, parts.Day, parts.Hour, parts.Minute, parts.Second};
}

// Only an exact 0 is replaced by the local clock; every other value passes through unchanged.
TDateTime SigningTimeOrNow(TDateTime signingTime)
{
    return signingTime == 0 ? NowLocal() : signingTime;
}

TSimpleSignVerify::TSimpleSignVerify()
{
    // Asked in this order; the software containers serve whatever provider no other store claims.
    auto software = std::make_unique<TSoftwareKeyStore>(*this);
    // The plain pointer stays valid after the move below, which hands over ownership but leaves
    // the object where it is. GetContainerInfo uses it to reach the software store without asking
    // the table.
    m_softwareStore = software.get();
    m_fKeyStores.Add(std::make_unique<TCryptoServiceKeyStore>(*this));
    m_fKeyStores.Add(std::make_unique<TAvestKeyStore>(*this, *software));
#ifdef QUILLOR_PKCS11_TOKENS
    m_fKeyStores.Add(std::make_unique<TTokenKeyStore>(*this));
#endif
    m_fKeyStores.SetFallback(std::move(software));
}

// The stores go first, the message library (AvCmInit(2), then unloaded) last.
TSimpleSignVerify::~TSimpleSignVerify() = default;

// Each current value is passed as the default for its own key. The library name matters only until
// the Avest library is bound: discovery does not load it again after that, so settings belong
// before the first listing or signing.
void TSimpleSignVerify::LoadSettings(const TIniFile& ini, std::string_view section)
{
    CryptoServer = ini.ReadString(section, "CryptoServer", CryptoServer);
    CryptoPort = ini.ReadInteger(section, "CryptoPort", CryptoPort);
    CryptoSendTimeOut = ini.ReadInteger(section, "CryptoSendTimeOut", CryptoSendTimeOut);
    CryptoReciveTimeOut = ini.ReadInteger(section, "CryptoReciveTimeOut", CryptoReciveTimeOut);
    IdCardReaderURL = ini.ReadString(section, "IdCardReaderURL", IdCardReaderURL);
    AvestLibraryName = ini.ReadString(section, "AvestLibrary", AvestLibraryName);
    // An empty value leaves the providers file as it was instead of setting an empty path.
    if (const auto providers = ini.ReadString(section, "ProvidersFile", ""); !providers.empty()) {
        platform::SetProvidersFile(providers);
    }
}

// ---- Provider discovery and the Avest binding ------------------------------------------------

ArrayofProvidersType TSimpleSignVerify::GetCryptoProvidersType()
{
    ArrayofProvidersType result;
    for (std::uint8_t index = 0;; ++index) {
        std::uint32_t type = 0;
        std::string name;
        if (!platform::CryptEnumProviders(index, type, name)) {
            break;
        }
        if (type > kMaxPlatformProviderType) {
            // The flag is only ever raised here, so once one Avest provider has been seen the name
            // check is not repeated.
            if (!FIsAvestExists && IsAvestProvider(name, type)) {
                FIsAvestExists = true;
            }
            if (type == kAvestBelProType) {
                FIsAvestBelProExists = true;
            }
            result.push_back(type);
        }
        // The index is one byte wide and would wrap from 255 to 0, starting the enumeration over
        // without end; leaving here limits it to 256 providers.
        if (index == 255) {
            break;
        }
    }
    // Set even when no Avest provider was found, so that SignByCont does not enumerate again for
    // each signature.
    FIsAvestChecked = true;
    if (FIsAvestExists && m_fAvestLibrary == nullptr) {
        BindAvestApi();
    }
    return result;
}

void TSimpleSignVerify::BindAvestApi()
{
    // A failed binding leaves none; a later discovery tries again.
    m_fAvestLibrary = TAvestLibrary::Load(AvestLibraryName);
}

const TAvCmEntryPoints& TSimpleSignVerify::AvestApi() const
{
    // Turns a call made before a successful binding into an exception instead of a null
    // dereference.
    if (m_fAvestLibrary == nullptr) {
        throw std::logic_error("the Avest message library is not loaded");
    }
    return m_fAvestLibrary->Api();
}

// Raises for any result other than 0. The message is the library's text, the operation in brackets
// and the code counted from AVCM_E_BASE: a result of AVCM_E_BASE + 5 ends in "(<operation>) 5".
void TSimpleSignVerify::CheckAvCmResult(
    std::string_view operation, AvCmResult result, AvCmHandle session)
{
    if (result == 0) {
        return;
    }
    // Without a loaded library there is nobody to ask for the text, so the message carries just
    // the operation and the number.
    const std::string text
        = m_fAvestLibrary != nullptr ? m_fAvestLibrary->ErrorText(session, result) : std::string();
    throw std::runtime_error(text + " (" + std::string(operation) + ") "
        + std::to_string(static_cast<std::uint32_t>(result - AVCM_E_BASE)));
}

// ---- Key containers --------------------------------------------------------------------------

void TSimpleSignVerify::GetContainerInfo(const std::string& sContainerNameUnique,
    TContainerInfo& containerInfo, std::uint32_t providerType)
{
    using namespace platform;
    // Name and type are set before the container is opened, so they are filled in even when
    // opening it raises.
    containerInfo.SetFQCN(sContainerNameUnique);
    containerInfo.SetProviderType(providerType);
    // CRYPT_SILENT keeps the provider from showing a window: a container that would need one fails
    // here with an error.
    auto context = TCryptContext::Acquire(
        sContainerNameUnique, "", providerType, CRYPT_SILENT | CRYPT_MACHINE_KEYSET);
    CheckCryptoResult(context != nullptr);
    m_softwareStore->DescribeContainer(*context, sContainerNameUnique, containerInfo, providerType);
}

// Builds the list in four steps whose order matters: containers from the stores, certificates from
// "MY" attached to them, the filter for the listing mode, then the service keys. The filter must
// see the attached certificates and must not see the service keys.
void TSimpleSignVerify::GetContainerList(TContainerList& containerList, TSignContainerList signCont)
{
    using namespace platform;
    containerList.Clear();
    // Every provider lists its own containers once, through the store its provider belongs to:
    // the providers file's in file order, then those the stores bring themselves.
    const ArrayofProvidersType types = GetCryptoProvidersType();
    std::vector<TKeyProvider> providers;
    for (const auto& entry : InstalledProviders()) {
        // Drops entries whose type discovery left out, and also kAvestSkippedType when the
        // kAvestBelProType provider is installed.
        if (std::find(types.begin(), types.end(), entry.Type) == types.end()
            || (entry.Type == kAvestSkippedType && FIsAvestBelProExists)) {
            continue;
        }
        providers.push_back(TKeyProvider::Of(entry));
    }
    for (auto* store : m_fKeyStores.Stores()) {
        auto extra = store->ExtraProviders();
        providers.insert(providers.end(), extra.begin(), extra.end());
    }
    for (const auto& provider : providers) {
        // An exception from one provider is not caught here: it ends the whole listing, and
        // containerList keeps what was added before it.
        m_fKeyStores.StoreFor(provider).ListContainers(provider, containerList);
    }

    // Attaches certificates that lie in the user's store to the containers holding their keys. The
    // coListOnlyContainerCert mode skips this, so that a certificate counts there only if the
    // container step itself supplied it.
    if (containerList.Count() > 0 && signCont != coListOnlyContainerCert) {
        auto store = TCertStore::OpenSystemStore("MY");
        CheckCryptoResult(store != nullptr);
        for (const auto& id : store->Certificates()) {
            // The try covers one certificate: one without key information, for example, raises in
            // CheckCryptoResult and the loop goes on with the next. Failing to open the store
            // itself, above, ends the listing.
            try {
                TKeyProvInfo provInfo;
                CheckCryptoResult(store->KeyProvInfo(id, provInfo));
                // Opened only to see that the container is there; the context is released at once.
                if (!TCryptContext::Acquire(provInfo.ContainerName, provInfo.ProviderName,
                        provInfo.ProviderType, CRYPT_SILENT)) {
                    continue;
                }
                const auto index = containerList.IndexOfNameIgnoreCase(provInfo.ContainerName);
                if (index < 0) {
                    continue;
                }
                auto* info = containerList.Object(static_cast<std::size_t>(index));
                // The lookup goes by name alone, so a container of the same name under another
                // provider type must not receive this certificate.
                if (info->ProviderType() != provInfo.ProviderType) {
                    continue;
                }
                std::string der;
                CheckCryptoResult(store->certificate(id, der));
                TCertInfo certInfo;
                GetCertificateInfoFromStream(der, certInfo);
                info->LoadCertAsCertStor(der.data(), static_cast<std::uint32_t>(der.size()));
                info->SetCertStorName(certInfo.CertName());
            } catch (const std::exception&) {
                // This store certificate is skipped.
            }
        }
    }

    // Runs from the end because Delete shifts the later lines down; going forward would skip the
    // line after each removed one.
    for (std::size_t i = containerList.Count(); i-- > 0;) {
        const auto* info = containerList.Object(i);
        const bool available = info->CertData().IsAvailable;
        bool remove = false;
        switch (signCont) {
        case coListWithCert:
        case coListOnlyContainerCert:
            remove = !available;
            break;
        case coListWithoutCert:
            // Only a certificate inside the container removes the line. A container whose
            // available certificate is not in it stays in this mode.
            remove = available && info->IsCertInCont();
            break;
        case coListAll:
            break;
        }
        if (remove) {
            containerList.Delete(i);
        }
    }

    // Keys of no installed provider (CryptoService's) are listed in every mode.
    for (auto* store : m_fKeyStores.Stores()) {
        store->ListServiceKeys(containerList);
    }
}

// Uses the certificate list request as the probe and throws the records away. checkMessage is left
// with text only when the probe fails.
void TSimpleSignVerify::CheckIsCryptoServiceLive(
    bool& isCryptoServiceLive, std::string& checkMessage)
{
    TArrayCertificateInfo records;
    checkMessage.clear();
    isCryptoServiceLive = GetCertificateListFromCS(records, checkMessage, Utf8ToAnsi(CryptoServer),
        CryptoPort, CryptoSendTimeOut, CryptoReciveTimeOut);
    if (isCryptoServiceLive) {
        checkMessage.clear();
    }
}

void TSimpleSignVerify::GetCertificateList(std::vector<std::string>& certificateList)
{
    using namespace platform;
    certificateList.clear();
    auto store = TCertStore::OpenSystemStore("MY");
    CheckCryptoResult(store != nullptr);
    for (const auto& id : store->Certificates()) {
        std::string der;
        // A certificate that cannot be read fails the whole call, while one that is read but
        // cannot be parsed is passed over below.
        CheckCryptoResult(store->certificate(id, der));
        auto cert = X509FieldsFromDer(der);
        if (!cert) {
            continue;
        }
        std::string text;
        // The same simple name form that SignByCert searches, so a text from this list can be
        // given to it as the signer's name.
        CheckCryptoResult(
            CertNameToStr(X509_get_subject_name(cert.get()), CERT_SIMPLE_NAME_STR, text));
        certificateList.push_back(text);
    }
}

// ---- Signing ---------------------------------------------------------------------------------

void TSimpleSignVerify::SignByCont(const TContainerInfo* containerInfo, const std::string& password,
    const std::string& textStream, std::string& signatureStream, TCertInfo* certificateInfo,
    TDateTime signingTime, std::string_view textSha256)
{
    if (containerInfo == nullptr) {
        throw std::invalid_argument("SignByCont: AContainerInfo is not given");
    }
    if (textStream.empty()) {
        throw std::runtime_error("Нельзя подписывать пустые файлы");
    }
    // Must come before StoreFor: the Avest store serves its providers only while the message
    // library is loaded, and discovery is what loads it.
    if (!FIsAvestChecked) {
        GetCryptoProvidersType();
    }
    // 0 means now, whichever path signs: CryptoService would otherwise write its earliest time.
    signingTime = SigningTimeOrNow(signingTime);
    auto& store = m_fKeyStores.StoreFor(*containerInfo);
    // Can be checked only once the store is known, since the store decides whether it can do
    // without the certificate information.
    if (certificateInfo == nullptr && store.NeedsCertificateInfo()) {
        throw std::invalid_argument("SignByCont: ACertificateInfo is not given");
    }
    InStore([&] {
        store.SignOne(*containerInfo, password, textStream, signatureStream, certificateInfo,
            signingTime, textSha256);
    });
}

// Finds the signer's certificate in "MY" by a part of its subject name, opens the key container
// linked to it and makes a detached signature dated with the local clock.
void TSimpleSignVerify::SignByCert(const std::string& signerNameAsCertId,
    const std::string& password, const std::string& text, std::string& signature,
    TCertInfo* certificateInfo)
{
    using namespace platform;
    auto store = TCertStore::OpenSystemStore("MY");
    CheckCryptoResult(store != nullptr);
    TX509Ptr found;
    std::string foundId;
    for (const auto& id : store->Certificates()) {
        std::string der;
        if (!store->certificate(id, der)) {
            continue;
        }
        auto cert = X509FromDer(der);
        std::string subject;
        // A match is a substring without regard to case, and the first one in store order wins:
        // "ann" finds "Joanna" if that certificate comes before "Ann". Certificates that cannot be
        // read or parsed are passed over.
        if (cert && CertNameToStr(X509_get_subject_name(cert.get()), CERT_SIMPLE_NAME_STR, subject)
            && ToLowerUtf8(subject).find(ToLowerUtf8(signerNameAsCertId)) != std::string::npos) {
            found = std::move(cert);
            foundId = id;
            break;
        }
    }
    if (!found) {
        // Finding nothing is this method's own result, not a platform call's, so the code is set
        // by hand; otherwise the check below would report whatever error the thread had last.
        SetLastErrorCode(CRYPT_E_NOT_FOUND);
    }
    CheckCryptoResult(found != nullptr);
    TKeyProvInfo provInfo;
    CheckCryptoResult(store->KeyProvInfo(foundId, provInfo));
    auto context = TCryptContext::Acquire(
        provInfo.ContainerName, provInfo.ProviderName, provInfo.ProviderType, CRYPT_SILENT);
    CheckCryptoResult(context != nullptr);
    // The PIN is set on the context before the private key is asked for, and goes to the provider
    // in the ANSI code page.
    CheckCryptoResult(context->SetSignaturePin(Utf8ToAnsi(password)));
    EVP_PKEY* key = context->PrivateKey(provInfo.KeySpec);
    CheckCryptoResult(key != nullptr);
    // This operation always hashes with the national algorithm.
    TOsslPtr<ASN1_OBJECT, ASN1_OBJECT_free> hashOid(OBJ_txt2obj("1.3.6.1.4.1.12656.1.42", 1));
    // An identifier that cannot be turned into an object and one with no digest registered in
    // OpenSSL both end as a null md, reported as an unknown algorithm.
    const EVP_MD* md = hashOid ? EVP_get_digestbyobj(hashOid.get()) : nullptr;
    if (md == nullptr) {
        SetLastErrorCode(CRYPT_E_UNKNOWN_ALGO);
    }
    CheckCryptoResult(md != nullptr);
    // Signing writes to a local string, so the caller's signature is replaced only after
    // SignDetached has succeeded.
    std::string der;
    CheckCryptoResult(
        SignDetached(key, found.get(), md, text, SigningTimeFieldsOf(NowLocal()), der));
    signature = std::move(der);
    if (certificateInfo != nullptr) {
        GetCertificateInfoFromContext(found.get(), certificateInfo);
    }
}

// ---- Stream helpers --------------------------------------------------------------------------

bool TSimpleSignVerify::EncodeMIME(const std::string& inStream, std::string& str64)
{
    return StreamToBase64(inStream, str64);
}

bool TSimpleSignVerify::DecodeMIME(const std::string& str64, std::string& outStream)
{
    return Base64ToStream(str64, outStream);
}

// Appends to what outStream already holds and copies the bytes as they are, with no change of code
// page.
void TSimpleSignVerify::AnsiStringToMemoryStream(std::string_view inStr, std::string& outStream)
{
    outStream.append(inStr);
}

// Tries the read twice in a row, without a pause, before it gives up. stream is assigned only
// after a successful read, so a failure leaves its old content in place.
void TSimpleSignVerify::LoadMemoryStreamFromFile(std::string& stream, const std::string& fileName)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (auto bytes = ReadWholeFile(fileName)) {
            stream = std::move(*bytes);
            return;
        }
    }
    throw std::runtime_error("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
}

} // namespace quillor
