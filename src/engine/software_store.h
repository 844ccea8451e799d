#pragma once
// The software key store: containers of the providers file (a folder per container, the key in
// PKCS #8), signed in-process with OpenSSL CMS, and the chain-based verification every provider
// type without a way of its own gets. It serves every provider no other store claims.
#include "engine/key_store.h"

namespace quillor {

namespace platform {
class TCryptContext;
}

class TSimpleSignVerify;

class TSoftwareKeyStore final : public IKeyStore {
public:
    explicit TSoftwareKeyStore(TSimpleSignVerify& engine)
        : m_engine(engine)
    {
    }

    std::string_view Kind() const override { return "software"; }
    bool Serves(const TKeyProvider& provider) const override;
    void ListContainers(const TKeyProvider& provider, TContainerList& list) override;
    bool NeedsCertificateInfo() const override { return false; }
    void SignOne(const TContainerInfo& key, const std::string& password, const std::string& text,
        std::string& signature, TCertInfo* certificateInfo, TDateTime signingTime,
        std::string_view textSha256) override;
    bool Verifies() const override { return true; }
    void Verify(const std::string& text, const std::string& signature, TEDInfo& info,
        TCertInfo& certificateInfo, const TVerifyOptions& options) override;

    // Fills containerInfo from an open container of the provider of that type.
    void DescribeContainer(const platform::TCryptContext& context, const std::string& fqcn,
        TContainerInfo& containerInfo, std::uint32_t providerType);

private:
    TSimpleSignVerify& m_engine;
};

} // namespace quillor
