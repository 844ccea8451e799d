#pragma once
// The CryptoService key store: keys held by the CryptoService program (provider type 99999),
// listed, signed and verified over its framed XML protocol with the engine's address and
// time-outs (a verification with the address it is given).
#include "engine/key_store.h"

namespace quillor {

class TSimpleSignVerify;

class TCryptoServiceKeyStore final : public IKeyStore {
public:
    explicit TCryptoServiceKeyStore(TSimpleSignVerify& engine)
        : m_engine(engine)
    {
    }

    std::string_view Kind() const override { return "CryptoService"; }
    bool Serves(const TKeyProvider& provider) const override;
    void ListServiceKeys(TContainerList& list) override;
    void SignOne(const TContainerInfo& key, const std::string& password, const std::string& text,
        std::string& signature, TCertInfo* certificateInfo, TDateTime signingTime,
        std::string_view textSha256) override;
    void SignBatch(const TContainerInfo& key, const std::string& password,
        const TSignListBytes& texts, std::string& encodedSignaturesList, TCertInfo& certificateInfo,
        TDateTime signingTime) override;
    bool Verifies() const override { return true; }
    void Verify(const std::string& text, const std::string& signature, TEDInfo& info,
        TCertInfo& certificateInfo, const TVerifyOptions& options) override;

private:
    TSimpleSignVerify& m_engine;
};

} // namespace quillor
