#pragma once
// The PKCS #11 key store: one provider per module (token/token_modules.h), a key per private key
// with a certificate of the same CKA_ID on a present token, named
// "\\.\<provider>\<token label>\<key label, or CKA_ID in hex>". The password is the token's PIN:
// it logs in for one signature (one login for a whole batch) and out after it, and is kept
// nowhere. The signature is the software containers' CMS (platform/cmssign.h), made with the
// token's key. Modules stay loaded until the engine ends.
#include "engine/key_store.h"
#include "token/token_modules.h"
#include "token/token_session.h"

#include <chrono>
#include <map>
#include <memory>

namespace quillor {

class TSimpleSignVerify;

class TTokenKeyStore final : public IKeyStore {
public:
    explicit TTokenKeyStore(TSimpleSignVerify& engine)
        : m_engine(engine)
    {
    }

    // How long a reading of the registered modules serves listings.
    static constexpr std::chrono::seconds kDiscoveryLifetime {3};

    std::string_view Kind() const override { return "PKCS #11"; }
    bool Serves(const TKeyProvider& provider) const override;
    std::vector<TKeyProvider> ExtraProviders() override;
    void ListContainers(const TKeyProvider& provider, TContainerList& list) override;
    void SignOne(const TContainerInfo& key, const std::string& password, const std::string& text,
        std::string& signature, TCertInfo* certificateInfo, TDateTime signingTime,
        std::string_view textSha256) override;
    void SignBatch(const TContainerInfo& key, const std::string& password,
        const TSignListBytes& texts, std::string& encodedSignaturesList, TCertInfo& certificateInfo,
        TDateTime signingTime) override;

private:
    // Where a listed key is: its module's file, its token and its CKA_ID.
    struct TKeyPlace {
        std::filesystem::path Module;
        std::string TokenLabel;
        std::string IdHex;
    };

    // The module file of a token provider, from the last discovery (made again when the name is
    // not known yet).
    const token::TTokenModule* ModuleOf(const std::string& providerName);
    void Discover();
    const TKeyPlace& PlaceOf(const TContainerInfo& key);
    // Raises ECryptoError from the layer's last error, after telling its reason to the debug log.
    void Check(bool ok) const;
    // An open session on the key's token, logged in with the PIN.
    std::unique_ptr<token::TTokenSession> LogIn(
        const TKeyPlace& place, const std::string& password);

    TSimpleSignVerify& m_engine;
    token::TModuleSet m_modules;
    std::vector<token::TTokenModule> m_known;
    std::chrono::steady_clock::time_point m_discovered;
    std::map<std::string, TKeyPlace> m_places; // by fully qualified name
};

} // namespace quillor
