#pragma once
// Key stores: where one kind of key lives and how its keys are listed, used to sign and, where the
// kind has a way of its own, to verify. TSimpleSignVerify owns one table of stores and picks the
// store of a key once, by the provider the key belongs to; the commands only ever see the engine.
//
// Stores today: CryptoService (provider type 99999), Avest (an Avest provider while the message
// library is loaded), and the software containers of the providers file, which serve every
// provider no other store claims. A store that brings providers of its own (one per module, say)
// reports them through ExtraProviders and claims them by name in Serves.
#include "common/datetime.h"
#include "engine/certinfo.h"
#include "engine/containerinfo.h"
#include "engine/verify.h"
#include "platform/providers.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillor {

class TSignListBytes;

// The provider a key, a listing or a verification belongs to. A verification is asked by type
// only, so Name may be empty; Entry is the providers file's entry when the provider has one.
struct TKeyProvider {
    std::string Name;
    std::uint32_t Type = 0;
    std::optional<platform::TProviderInfo> Entry;

    static TKeyProvider Of(const TContainerInfo& key)
    {
        return {key.ProviderName(), key.ProviderType(), {}};
    }
    static TKeyProvider Of(const platform::TProviderInfo& entry)
    {
        return {entry.name, entry.Type, entry};
    }
};

// What a verification is given besides the two texts. CryptoServer is in the ANSI code page.
struct TVerifyOptions {
    std::uint32_t ProviderType = 0;
    std::string CryptoServer;
    std::int32_t CryptoPort = 0;
    std::int32_t CryptoSendTimeOut = 0;
    std::int32_t CryptoReciveTimeOut = 0;
    TDateTime RevocationCheckingTime = 0; // 0 or less: none
};

// The message a batch gets from a store that signs one text at a time only.
inline constexpr const char* kBatchOnlyContactAvestMessage
    = "Пакетное подписание доступно только для криптографического ПО ЗАО \"НТЦ Контакт\" и ЗАО "
      "\"Авест\"";

class IKeyStore {
public:
    virtual ~IKeyStore() = default;

    // A short name for debug lines ("software", "CryptoService", "Avest").
    virtual std::string_view Kind() const = 0;

    // Whether keys of this provider belong here. The table asks its stores in order and the first
    // yes wins, so a store answers for its own providers only.
    virtual bool Serves(const TKeyProvider& provider) const = 0;

    // Providers this store brings beyond the providers file, listed after the file's in this
    // order. Default: none.
    virtual std::vector<TKeyProvider> ExtraProviders() { return {}; }

    // Appends the containers of one provider that this store serves, in the provider's order, each
    // line named by the container's fully qualified name; each key carries the provider's name
    // and type, so that signing with it comes back to this store. A container that cannot be
    // described is passed over (told to the engine's debug log); a provider that cannot be opened
    // at all fails with ECryptoError. Default: none.
    virtual void ListContainers(const TKeyProvider& provider, TContainerList& list);

    // Appends the keys that belong to no installed provider (CryptoService's); they are added
    // after the list has been filtered, in every listing mode. Default: none.
    virtual void ListServiceKeys(TContainerList& list);

    // Whether SignOne needs certificateInfo (the software store can do without).
    virtual bool NeedsCertificateInfo() const { return true; }

    // Signs text (never empty) with the key; the signature replaces signature. signingTime is
    // never 0 here (0 has become the local clock). textSha256, when not empty, is the SHA-256 of
    // text. certificateInfo is null only when NeedsCertificateInfo() is false. A wrong password
    // fails with the ECryptoError code of the provider (the agent's wrong-password throttle reads
    // these codes).
    virtual void SignOne(const TContainerInfo& key, const std::string& password,
        const std::string& text, std::string& signature, TCertInfo* certificateInfo,
        TDateTime signingTime, std::string_view textSha256)
        = 0;

    // Signs every element of an already checked list in order, appending each signature as
    // "<type>!!!<Base64>" to encodedSignaturesList (AppendSignListItem); certificateInfo describes
    // the signer. On a failure the list holds the signatures made so far. Default: refused with
    // kBatchOnlyContactAvestMessage.
    virtual void SignBatch(const TContainerInfo& key, const std::string& password,
        const TSignListBytes& texts, std::string& encodedSignaturesList, TCertInfo& certificateInfo,
        TDateTime signingTime);

    // Whether this store has a verification of its own; the table sends every other verification
    // to its fallback store. Default: none.
    virtual bool Verifies() const { return false; }
    // info starts cleared and certificateInfo carries the provider type.
    virtual void Verify(const std::string& text, const std::string& signature, TEDInfo& info,
        TCertInfo& certificateInfo, const TVerifyOptions& options);
};

// The table of stores: asked in the order stores were added, the fallback last.
class TKeyStoreTable {
public:
    // Adds a store that is asked before the fallback, after the stores added before it.
    IKeyStore& Add(std::unique_ptr<IKeyStore> store);
    // The store that serves every provider no other store claims (the software containers).
    IKeyStore& SetFallback(std::unique_ptr<IKeyStore> store);

    IKeyStore& StoreFor(const TKeyProvider& provider) const;
    IKeyStore& StoreFor(const TContainerInfo& key) const { return StoreFor(TKeyProvider::Of(key)); }
    // The store whose way verifies a signature of that provider type: the first that serves the
    // type (with no name) and has a verification of its own, else the fallback.
    IKeyStore& VerifierFor(std::uint32_t providerType) const;

    // Every store in table order, the fallback last.
    std::vector<IKeyStore*> Stores() const;

private:
    std::vector<std::unique_ptr<IKeyStore>> m_stores;
    std::unique_ptr<IKeyStore> m_fallback;
};

} // namespace quillor
