/*
 * Offers keys on PKCS #11 tokens as containers and signs with them inside short logged-in
 * sessions. Discovery fills the table of known modules, listing turns token keys into container
 * infos and records where each key lives, and signing looks that place up again, listing the
 * provider itself if the key has not been seen yet. The certificate comes from the container info,
 * the private key from the session, so the key pointer must not be used once its session is gone.
 */
#include "engine/token_store.h"

#include "common/base64.h"
#include "common/text.h"
#include "engine/batch_sign.h"
#include "engine/cryptoerror.h"
#include "engine/simplesignverify.h"
#include "platform/cmssign.h"
#include "platform/keycontainer.h"
#include "platform/lasterror.h"
#include "token/token_error.h"

namespace quillor {

namespace {

// Decodes the certificate saved at listing time, without touching the token. It returns a non-null
// certificate or raises: CRYPT_E_NOT_FOUND when none is held, CRYPT_E_ASN1_BADTAG when the bytes
// do not decode.
platform::TX509Ptr CertificateOf(const TContainerInfo& key)
{
    const auto data = key.CertData();
    auto cert = data.IsAvailable ? platform::X509FromDer(std::string_view(
                    reinterpret_cast<const char*>(data.CertEncodedData), data.CertEncodedSize))
                                 : nullptr;
    if (!cert) {
        platform::SetLastErrorCode(
            data.IsAvailable ? platform::CRYPT_E_ASN1_BADTAG : platform::CRYPT_E_NOT_FOUND);
    }
    CheckCryptoResult(cert != nullptr);
    return cert;
}

} // namespace

// Replaces the whole table, so a pointer obtained from ModuleOf must not be kept across a call.
void TTokenKeyStore::Discover()
{
    m_known = token::TokenModules();
    m_discovered = std::chrono::steady_clock::now();
}

// Looks through the known modules, rediscovers once if the name is missing, then looks again; null
// means that a fresh reading does not have it either. The pointer leads into m_known.
const token::TTokenModule* TTokenKeyStore::ModuleOf(const std::string& providerName)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (const auto& module : m_known) {
            if (module.Name == providerName) {
                return &module;
            }
        }
        if (attempt == 0) {
            Discover();
        }
    }
    return nullptr;
}

// An entry decides alone: it is a token provider exactly when it names a module. Without one the
// name is matched against the last discovery. Being const, this does not rediscover, so a module
// registered since then is claimed only after a later reading.
bool TTokenKeyStore::Serves(const TKeyProvider& provider) const
{
    if (provider.Entry) {
        return !provider.Entry->Module.empty();
    }
    for (const auto& module : m_known) {
        if (!provider.Name.empty() && module.Name == provider.Name) {
            return true;
        }
    }
    return false;
}

std::vector<TKeyProvider> TTokenKeyStore::ExtraProviders()
{
    // Reading p11-kit's registrations loads every registered module file: a listing reads them
    // again when the last reading is older than a few seconds, so that a module registered since
    // is a provider at the next request without every request of a busy page paying for it.
    if (m_discovered == std::chrono::steady_clock::time_point {}
        || std::chrono::steady_clock::now() - m_discovered > kDiscoveryLifetime) {
        Discover();
    }
    std::vector<TKeyProvider> result;
    for (const auto& module : m_known) {
        // Modules from other sources stay in m_known, where Serves and ModuleOf still find them,
        // but are not announced as extra providers.
        if (module.FromP11Kit) {
            result.push_back({module.Name, module.Type, {}});
        }
    }
    return result;
}

void TTokenKeyStore::Check(bool ok) const
{
    if (ok) {
        return;
    }
    // The code is saved first because the debug callback runs arbitrary code that may overwrite
    // the last error; it is put back before the exception is made from it.
    const auto code = platform::LastErrorCode();
    if (m_engine.OnDebug) {
        m_engine.OnDebug("PKCS #11: " + token::LastTokenReason());
    }
    platform::SetLastErrorCode(code);
    CheckCryptoResult(false);
}

void TTokenKeyStore::ListContainers(const TKeyProvider& provider, TContainerList& list)
{
    std::filesystem::path file;
    if (provider.Entry) {
        file = provider.Entry->Module;
    } else if (const auto* module = ModuleOf(provider.Name)) {
        file = module->Path;
    } else {
        // A name that even a fresh discovery does not know lists nothing and is no error; PlaceOf
        // turns the missing key into one.
        return;
    }
    // A module that does not load, or whose tokens cannot be read, lists nothing and hides no
    // other provider.
    token::TLoadedModule* module = m_modules.Get(file);
    std::vector<token::TTokenInfo> tokens;
    if (module == nullptr || !token::ListTokens(*module, tokens)) {
        if (m_engine.OnDebug) {
            m_engine.OnDebug("провайдер " + provider.Name
                + " пропущен: " + CryptoErrorText(platform::LastErrorCode()) + " ("
                + token::LastTokenReason() + ")");
        }
        return;
    }
    for (const auto& token : tokens) {
        for (const auto& key : token.Keys) {
            // For a token "Card" with a key "sign" this gives "Card\sign", to which MakeFqcn adds
            // the provider. The full name is also the key into m_places.
            const std::string containerName = token.Label + "\\" + key.Name;
            const std::string fqcn = platform::MakeFqcn(provider.Name, containerName);
            auto info = std::make_unique<TContainerInfo>();
            info->SetFQCN(fqcn);
            info->SetContainerName(containerName);
            info->SetProviderName(provider.Name);
            info->SetProviderType(provider.Type);
            info->SetIsPasswordSet(token.NeedsLogin);
            info->SetKeySpecification(platform::AT_SIGNATURE);
            // Unlike a software container, a token key without a decodable certificate is left out
            // altogether, and the other keys go on being listed.
            try {
                TCertInfo certInfo;
                m_engine.GetCertificateInfoFromStream(key.CertificateDer, certInfo);
                info->LoadCertAsCertCont(key.CertificateDer.data(),
                    static_cast<std::uint32_t>(key.CertificateDer.size()));
                info->SetCertContName(certInfo.CertName());
            } catch (const std::exception& e) {
                if (m_engine.OnDebug) {
                    m_engine.OnDebug("ключ " + fqcn + " пропущен: " + e.what());
                }
                continue;
            }
            // Recorded only for keys that reach the list. Assignment lets a repeated listing
            // refresh the place when the key is already known.
            m_places[fqcn] = {file, token.Label, key.IdHex};
            list.Add(fqcn, std::move(info));
        }
    }
}

// The reference stays valid while later listings add keys, because std::map does not move its
// elements and nothing here erases them.
const TTokenKeyStore::TKeyPlace& TTokenKeyStore::PlaceOf(const TContainerInfo& key)
{
    auto found = m_places.find(key.FQCN());
    if (found == m_places.end()) {
        // Not listed by this engine yet: list its provider now.
        TContainerList scratch;
        // The provider is passed without an entry, so its file is found by name through ModuleOf.
        // The list itself is thrown away; what matters is that listing fills m_places.
        ListContainers({key.ProviderName(), key.ProviderType(), {}}, scratch);
        found = m_places.find(key.FQCN());
    }
    if (found == m_places.end()) {
        platform::SetLastErrorCode(platform::NTE_BAD_KEYSET);
        CheckCryptoResult(false);
    }
    return found->second;
}

// Each step goes through Check, so a failure is logged with its token reason before it raises. The
// caller owns the session, and destroying it logs out.
std::unique_ptr<token::TTokenSession> TTokenKeyStore::LogIn(
    const TKeyPlace& place, const std::string& password)
{
    token::TLoadedModule* module = m_modules.Get(place.Module);
    Check(module != nullptr);
    auto session = token::TTokenSession::Open(*module, place.TokenLabel, true);
    Check(session != nullptr);
    Check(session->Login(Utf8ToAnsi(password)));
    return session;
}

void TTokenKeyStore::SignOne(const TContainerInfo& key, const std::string& password,
    const std::string& text, std::string& signature, TCertInfo* certificateInfo,
    TDateTime signingTime, std::string_view textSha256)
{
    if (certificateInfo != nullptr) {
        certificateInfo->SetProviderType(key.ProviderType());
    }
    // Certificate, digest and place are settled before the login, so a key that cannot sign fails
    // without the PIN being sent to the token.
    const auto cert = CertificateOf(key);
    const EVP_MD* md = platform::HashOfSignatureAlgorithm(cert.get());
    CheckCryptoResult(md != nullptr);
    const auto& place = PlaceOf(key);
    {
        // The block limits the login to the signing itself; the certificate details below are read
        // after the session has ended.
        const auto session = LogIn(place, password);
        EVP_PKEY* privateKey = session->PrivateKey(place.IdHex);
        Check(privateKey != nullptr);
        std::string der;
        Check(platform::SignDetached(
            privateKey, cert.get(), md, text, SigningTimeFieldsOf(signingTime), der, textSha256));
        signature = std::move(der);
    } // logged out here
    if (certificateInfo != nullptr) {
        m_engine.GetCertificateInfoFromContext(cert.get(), certificateInfo);
    }
}

// Signs the texts in order and appends one tagged Base64 item for each. A failure raises at once,
// and items appended before it remain in encodedSignaturesList.
void TTokenKeyStore::SignBatch(const TContainerInfo& key, const std::string& password,
    const TSignListBytes& texts, std::string& encodedSignaturesList, TCertInfo& certificateInfo,
    TDateTime signingTime)
{
    const auto cert = CertificateOf(key);
    const EVP_MD* md = platform::HashOfSignatureAlgorithm(cert.get());
    CheckCryptoResult(md != nullptr);
    m_engine.GetCertificateInfoFromContext(cert.get(), &certificateInfo);
    certificateInfo.SetProviderType(key.ProviderType());
    const auto& place = PlaceOf(key);
    // One login for the whole list.
    const auto session = LogIn(place, password);
    EVP_PKEY* privateKey = session->PrivateKey(place.IdHex);
    Check(privateKey != nullptr);
    // Taken once before the loop, so the whole batch carries the same signing time however long it
    // runs.
    const auto time = SigningTimeFieldsOf(signingTime);
    std::string bytes;
    for (std::size_t i = 0; i < texts.Count(); ++i) {
        texts.Bytes(i, bytes);
        std::string der;
        Check(platform::SignDetached(privateKey, cert.get(), md, bytes, time, der));
        AppendSignListItem(encodedSignaturesList, TaggedBase64(der, key.ProviderType()));
    }
}

} // namespace quillor
