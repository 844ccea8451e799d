/*
 * Supplies the default behaviour of a key store and the table that picks a store for a provider. A
 * lookup walks the added stores in order and takes the first that claims the provider, so the
 * order of Add calls decides between overlapping claims. The fallback is kept apart from them, is
 * not asked whether it serves, and must be set before a lookup can reach it.
 */
#include "engine/key_store.h"

#include <stdexcept>

namespace quillor {

void IKeyStore::ListContainers(const TKeyProvider& /*provider*/, TContainerList& /*list*/) { }

void IKeyStore::ListServiceKeys(TContainerList& /*list*/) { }

void IKeyStore::SignBatch(const TContainerInfo& /*key*/, const std::string& /*password*/,
    const TSignListBytes& /*texts*/, std::string& /*encodedSignaturesList*/,
    TCertInfo& /*certificateInfo*/, TDateTime /*signingTime*/)
{
    throw std::runtime_error(kBatchOnlyContactAvestMessage);
}

void IKeyStore::Verify(const std::string& /*text*/, const std::string& /*signature*/,
    TEDInfo& /*info*/, TCertInfo& /*certificateInfo*/, const TVerifyOptions& /*options*/)
{
    // The table never sends a verification to a store without one.
    throw std::logic_error(std::string(Kind()) + ": no verification of its own");
}

IKeyStore& TKeyStoreTable::Add(std::unique_ptr<IKeyStore> store)
{
    if (!store) {
        throw std::invalid_argument("TKeyStoreTable::Add: no store");
    }
    // The vector holds pointers, so its growth moves those and not the stores: references returned
    // by earlier Add calls stay valid.
    m_stores.push_back(std::move(store));
    return *m_stores.back();
}

IKeyStore& TKeyStoreTable::SetFallback(std::unique_ptr<IKeyStore> store)
{
    if (!store) {
        throw std::invalid_argument("TKeyStoreTable::SetFallback: no store");
    }
    // Destroys a fallback set before, and with it the target of references to that store.
    m_fallback = std::move(store);
    return *m_fallback;
}

IKeyStore& TKeyStoreTable::StoreFor(const TKeyProvider& provider) const
{
    for (const auto& store : m_stores) {
        if (store->Serves(provider)) {
            return *store;
        }
    }
    if (!m_fallback) {
        throw std::logic_error("TKeyStoreTable: no fallback store");
    }
    return *m_fallback;
}

IKeyStore& TKeyStoreTable::VerifierFor(std::uint32_t providerType) const
{
    // The empty name means that a store claiming providers by name alone is not found here.
    const TKeyProvider provider {"", providerType, {}};
    for (const auto& store : m_stores) {
        if (store->Verifies() && store->Serves(provider)) {
            return *store;
        }
    }
    if (!m_fallback) {
        throw std::logic_error("TKeyStoreTable: no fallback store");
    }
    return *m_fallback;
}

std::vector<IKeyStore*> TKeyStoreTable::Stores() const
{
    // The pointers are borrowed: the table keeps ownership, and they must not outlive it.
    std::vector<IKeyStore*> result;
    for (const auto& store : m_stores) {
        result.push_back(store.get());
    }
    if (m_fallback) {
        result.push_back(m_fallback.get());
    }
    return result;
}

} // namespace quillor
