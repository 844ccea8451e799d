/*
 * Lists and signs with key containers reached through the platform layer, and verifies detached
 * signatures by building a certificate chain. Listing stores each readable certificate in the
 * container info, and signing takes it from there rather than from the container, so a key listed
 * without a certificate cannot sign. Verification first proves the signature, then judges the
 * signer's chain at the signing time. Failed calls leave as exceptions made from the layer's last
 * error, while a bad chain is a verdict written to TEDInfo.
 */
#include "engine/software_store.h"

#include "common/text.h"
#include "engine/simplesignverify.h"
#include "platform/certdecode.h"
#include "platform/chain.h"
#include "platform/cmssign.h"
#include "platform/cmsverify.h"
#include "platform/keycontainer.h"
#include "platform/lasterror.h"

#include <stdexcept>

namespace quillor {

bool TSoftwareKeyStore::Serves(const TKeyProvider& /*provider*/) const
{
    return true; // the fallback: whatever no other store claims is a providers-file provider
}

// Prefers the signature key and falls back to the exchange key; a container with neither raises,
// which makes ListContainers pass over it. A missing or undecodable certificate is tolerated, and
// the container is then described without one.
void TSoftwareKeyStore::DescribeContainer(const platform::TCryptContext& context,
    const std::string& fqcn, TContainerInfo& containerInfo, std::uint32_t providerType)
{
    using namespace platform;
    containerInfo.SetFQCN(fqcn);
    containerInfo.SetProviderType(providerType);
    containerInfo.SetContainerName(context.ContainerName());
    containerInfo.SetProviderName(context.Provider().name);
    containerInfo.SetIsPasswordSet(true);
    std::uint32_t keySpec = AT_SIGNATURE;
    if (context.HasUserKey(AT_SIGNATURE)) {
        containerInfo.SetKeySpecification(AT_SIGNATURE);
    } else {
        keySpec = AT_KEYEXCHANGE;
        containerInfo.SetKeySpecification(AT_KEYEXCHANGE);
        CheckCryptoResult(context.HasUserKey(AT_KEYEXCHANGE));
    }
    try {
        std::string der;
        // keySpec follows the key found above, so the certificate read belongs to the key that
        // SignOne will later ask for.
        if (context.KeyCertificate(keySpec, der) && !der.empty()) {
            TCertInfo certInfo;
            // Decoding comes before loading: bytes that do not decode raise here and never reach
            // containerInfo.
            m_engine.GetCertificateInfoFromStream(der, certInfo);
            containerInfo.LoadCertAsCertCont(der.data(), static_cast<std::uint32_t>(der.size()));
            containerInfo.SetCertContName(certInfo.CertName());
        }
    } catch (const std::exception&) {
        // No readable certificate in the container.
    }
}

void TSoftwareKeyStore::ListContainers(const TKeyProvider& provider, TContainerList& list)
{
    using namespace platform;
    // A provider that arrives with its entry is used as it is; otherwise the entry is looked up by
    // name and type, and an unknown provider fails the whole listing.
    TProviderInfo entry;
    if (provider.Entry) {
        entry = *provider.Entry;
    } else {
        CheckCryptoResult(FindProvider(provider.Name, provider.Type, entry));
    }
    // The empty container name with CRYPT_VERIFYCONTEXT opens the provider itself, without any
    // key, which is enough to enumerate.
    auto verify = TCryptContext::Acquire("", entry, CRYPT_VERIFYCONTEXT);
    CheckCryptoResult(verify != nullptr);
    std::string name;
    std::uint32_t flags = CRYPT_FIRST | CRYPT_FQCN;
    while (verify->EnumContainers(flags, name)) {
        // Switched before anything in the body can fail: the handler below continues the loop, and
        // with CRYPT_FIRST still set the walk would start again at the same container.
        flags = CRYPT_NEXT | CRYPT_FQCN;
        auto info = std::make_unique<TContainerInfo>();
        try {
            // The provider the enumeration was made with: the providers file is read once per list.
            auto context = TCryptContext::Acquire(
                name, verify->Provider(), CRYPT_SILENT | CRYPT_MACHINE_KEYSET);
            CheckCryptoResult(context != nullptr);
            DescribeContainer(*context, name, *info, provider.Type);
        } catch (const std::exception& e) {
            // A folder without a key (an import at work, a stray folder) hides no other.
            if (m_engine.OnDebug) {
                m_engine.OnDebug("контейнер " + name + " пропущен: " + e.what());
            }
            continue;
        }
        // Reached only by a fully described container, so the list gets no half-filled entries.
        list.Add(name, std::move(info));
    }
}

void TSoftwareKeyStore::SignOne(const TContainerInfo& key, const std::string& password,
    const std::string& text, std::string& signature, TCertInfo* certificateInfo,
    TDateTime signingTime, std::string_view textSha256)
{
    using namespace platform;
    if (certificateInfo != nullptr) {
        // Set before the first step that can fail, so the caller has the provider type even when
        // signing raises.
        certificateInfo->SetProviderType(key.ProviderType());
    }
    auto context = TCryptContext::Acquire(key.FQCN(), "", key.ProviderType(), CRYPT_SILENT);
    CheckCryptoResult(context != nullptr);
    CheckCryptoResult(context->SetSignaturePin(Utf8ToAnsi(password)));

    const auto certData = key.CertData();
    auto cert = certData.IsAvailable
        ? X509FromDer(std::string_view(
            reinterpret_cast<const char*>(certData.CertEncodedData), certData.CertEncodedSize))
        : nullptr;
    if (!cert) {
        // The two causes get separate codes for the check below to raise: CRYPT_E_NOT_FOUND when
        // the container info holds no certificate, CRYPT_E_ASN1_BADTAG when its bytes do not
        // decode.
        SetLastErrorCode(certData.IsAvailable ? CRYPT_E_ASN1_BADTAG : CRYPT_E_NOT_FOUND);
    }
    CheckCryptoResult(cert != nullptr);

    EVP_PKEY* privateKey = context->PrivateKey(key.KeySpecification());
    CheckCryptoResult(privateKey != nullptr);

    // The digest follows the algorithm the certificate itself was signed with; one that maps to no
    // digest stops the signing.
    const EVP_MD* md = HashOfSignatureAlgorithm(cert.get());
    CheckCryptoResult(md != nullptr);
    // Signing goes to a local string, so the caller's signature keeps its old value when
    // SignDetached fails.
    std::string der;
    CheckCryptoResult(SignDetached(
        privateKey, cert.get(), md, text, SigningTimeFieldsOf(signingTime), der, textSha256));
    signature = std::move(der);

    if (certificateInfo != nullptr) {
        m_engine.GetCertificateInfoFromContext(cert.get(), certificateInfo);
    }
}

void TSoftwareKeyStore::Verify(const std::string& text, const std::string& signature, TEDInfo& info,
    TCertInfo& certificateInfo, const TVerifyOptions& options)
{
    using namespace platform;
    if (m_engine.SiteCRL == scFile && m_engine.DirectoryCRL.empty()) {
        throw std::runtime_error(m_engine.Name + ": Не задано свойство DirectoryCRL ");
    }
    // -1 means the count could not be read and raises the layer's error; 0 is a readable message
    // without signers and gets its own text.
    const int signers = MessageSignerCount(signature);
    if (signers == -1) {
        CheckCryptoResult(false);
    }
    if (signers == 0) {
        throw std::runtime_error("Нет ни одного подписчика");
    }

    TCmsPtr message;
    CheckCryptoResult(OpenSignedMessage(signature, message));

    // Stays 0 when the message carries no signing time or one that is no valid date; the chain
    // call below then gets 0 as its time.
    TDateTime signingTime = 0;
    {
        bool present = false;
        TUtcFields fields {};
        CheckCryptoResult(FirstSignerSigningTime(message.get(), present, fields));
        if (present) {
            // Day count from the 100-nanosecond count, as the fields stand (no zone shift).
            TDateTime value = 0;
            if (TryEncodeDateTime({fields.Year, fields.Month, fields.Day, fields.Hour,
                                      fields.Minute, fields.Second},
                    value)) {
                signingTime = FromFileTime(ToFileTime(value));
            }
        }
    }

    // Nothing below uses this context. Acquiring it makes a provider type that cannot be opened
    // fail before the signature is checked.
    auto context = TCryptContext::Acquire("", "", options.ProviderType, CRYPT_VERIFYCONTEXT);
    CheckCryptoResult(context != nullptr);

    TX509Ptr signer;
    CheckCryptoResult(VerifyDetachedSignature(message.get(), text, signer));
    // A signature that does not verify has already raised above, so SignValid turns true only here
    // and stays true if a later step raises.
    info.SignValid = true;

    m_engine.GetCertificateInfoFromContext(signer.get(), &certificateInfo);
    certificateInfo.SetSigningTime(signingTime);

    // carried owns the certificates and extra only borrows them, so carried has to outlive the
    // chain call.
    std::vector<TX509Ptr> carried = MessageCertificates(message.get());
    std::vector<const X509*> extra;
    for (const auto& cert : carried) {
        extra.push_back(cert.get());
    }
    // With scStore the chain call checks revocation along the chain, from cached data only. With
    // scFile that flag is left out and the list files are checked after the chain has passed.
    const std::uint32_t flags = m_engine.SiteCRL == scStore
        ? CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY | CERT_CHAIN_REVOCATION_CHECK_CHAIN
        : CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
    TChainTrustStatus status;
    CheckCryptoResult(
        GetCertificateChain(m_engine.ChainEngine == ceLocalMachine ? TChainEngineKind::LocalMachine
                                                                   : TChainEngineKind::CurrentUser,
            signer.get(), extra, signingTime != 0 ? ToTimeTUtc(signingTime) : 0, flags, status));

    if (status.ErrorStatus != 0) {
        info.CertValid = false;
        info.CertTrustStatusErrorDescription = ChainErrorStatusText(status.ErrorStatus);
    } else {
        info.CertValid = true;
        info.CertTrustStatusInfoDescription = "\r\n" + ChainInfoStatusText(status.InfoStatus);
        if (m_engine.SiteCRL == scFile) {
            m_engine.CheckRevocationListFiles(signer.get(), info);
        }
    }
    // Computed last because the revocation list check receives info and may still change it.
    info.Valid = info.SignValid && info.CertValid;
}

} // namespace quillor
