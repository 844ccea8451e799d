#pragma once
// The Avest key store: keys of an Avest provider while the engine has the message library loaded.
// Its containers are those of the providers file (listed by the store given at construction);
// signing and verification go through the library's message API, with the user's attribute
// certificates attached to a signature.
#include "engine/avcmapi.h"
#include "engine/key_store.h"

#include <functional>

namespace quillor {

class TSimpleSignVerify;

class TAvestKeyStore final : public IKeyStore {
public:
    TAvestKeyStore(TSimpleSignVerify& engine, IKeyStore& containers)
        : m_engine(engine)
        , m_containers(containers)
    {
    }

    std::string_view Kind() const override { return "Avest"; }
    // An Avest provider (IsAvestProvider) while the engine has the library loaded.
    bool Serves(const TKeyProvider& provider) const override;
    void ListContainers(const TKeyProvider& provider, TContainerList& list) override;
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
    const TAvCmEntryPoints& Api() const;
    // Opens a message over text in the session, attaches the attribute certificates when attachTo
    // is given (AttachAttrCerts), signs it and replaces signature by the signed message.
    void SignMessage(
        AvCmHandle session, const std::string& text, TCertInfo* attachTo, std::string& signature);
    // Opens the enumeration of attribute certificates the selector names and hands each one,
    // closed again after the visit, to visit; nothing to enumerate is no error.
    void ForEachAttrCert(AvCmHandle session, const AvCmCertSelector& selector,
        std::uint32_t openFlags, const std::function<void(AvCmHandle)>& visit);
    // Attaches every attribute certificate of the session to the message and merges their
    // attributes into the signer's description.
    void AttachAttrCerts(AvCmHandle session, AvCmHandle message, TCertInfo& info);
    // The key's certificate, decoded into info.
    void DescribeSigner(const TContainerInfo& key, TCertInfo& info);

    TSimpleSignVerify& m_engine;
    IKeyStore& m_containers;
};

} // namespace quillor
