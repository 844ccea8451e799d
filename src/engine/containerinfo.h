#pragma once
// TContainerInfo: one signing key (which container of which provider, which certificate), and the
// container list that owns them.
#include "engine/certinfo.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillor {

inline constexpr std::uint32_t CRYPTOSERVICE_PROVIDER_TYPE = 99999;

enum TSignContainerList {
    coListWithCert,
    coListWithoutCert,
    coListAll,
    coListOnlyContainerCert,
};

class TContainerInfo {
public:
    const std::string& ContainerName() const { return FContainerName; }
    void SetContainerName(std::string value) { FContainerName = std::move(value); }
    const std::string& FQCN() const { return FFQCN; }
    void SetFQCN(std::string value) { FFQCN = std::move(value); }
    bool IsPasswordSet() const { return FIsPasswordSet; }
    void SetIsPasswordSet(bool value) { FIsPasswordSet = value; }
    const std::string& ProviderName() const { return FProviderName; }
    void SetProviderName(std::string value) { FProviderName = std::move(value); }
    std::uint32_t ProviderType() const { return FProviderType; }
    void SetProviderType(std::uint32_t value) { FProviderType = value; }
    const std::string& CertContName() const { return FCertContName; }
    void SetCertContName(std::string value) { FCertContName = std::move(value); }
    const std::string& CertStorName() const { return FCertStorName; }
    void SetCertStorName(std::string value) { FCertStorName = std::move(value); }
    std::uint32_t KeySpecification() const { return FKeySpecification; }
    void SetKeySpecification(std::uint32_t value) { FKeySpecification = value; }

    bool IsCertInCont() const { return !FCertContData.empty(); }
    bool IsCertInStor() const { return !FCertStorData.empty(); }
    // The container's certificate when there is one, else the store's.
    TCertEncodedData CertData() const;

    void LoadCertAsCertCont(const void* buffer, std::uint32_t size);
    void LoadCertAsCertStor(const void* buffer, std::uint32_t size);

private:
    std::string FContainerName;
    std::string FFQCN;
    bool FIsPasswordSet = false;
    [[maybe_unused]] bool FIsCertOnContainer = false; // kept with the record, never read
    std::string FProviderName;
    std::uint32_t FProviderType = 0;
    std::string FCertContName;
    std::string FCertStorName;
    std::string FCertContData;
    std::string FCertStorData;
    std::uint32_t FKeySpecification = 2;
};

// The container list: pairs (identifier, description) in the engine's order; owns the objects.
class TContainerList {
public:
    std::size_t Count() const { return m_items.size(); }
    const std::string& Name(std::size_t index) const { return m_items[index].first; }
    TContainerInfo* Object(std::size_t index) const { return m_items[index].second.get(); }
    void Add(std::string name, std::unique_ptr<TContainerInfo> info)
    {
        m_items.emplace_back(std::move(name), std::move(info));
    }
    void Delete(std::size_t index)
    {
        m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(index));
    }
    void Clear() { m_items.clear(); }
    // Index of the first line whose name equals the text in any letter case, or -1.
    std::ptrdiff_t IndexOfNameIgnoreCase(std::string_view name) const;

private:
    std::vector<std::pair<std::string, std::unique_ptr<TContainerInfo>>> m_items;
};

} // namespace quillor
