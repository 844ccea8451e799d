#pragma once
// Certificate stores of the current user: a folder <user data>/store/<name> of certificates, each
// "<sha1>.cer" (DER) with an optional "<sha1>.prov" holding its key-provider information.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillor::platform {

// Which key goes with a store certificate.
struct TKeyProvInfo {
    std::string ContainerName; // as the container is opened: its fully qualified name
    std::string ProviderName;
    std::uint32_t ProviderType = 0;
    std::uint32_t Flags = 0;
    std::uint32_t KeySpec = 2;
};

class TCertStore {
public:
    // Opens (creating when needed) a store of the current user; null with the last error set.
    static std::unique_ptr<TCertStore> OpenSystemStore(std::string_view name);

    const std::filesystem::path& Folder() const { return m_folder; }
    // Identifiers (SHA-1 thumbprints) of the store's certificates, in store order.
    std::vector<std::string> Certificates() const;
    bool certificate(const std::string& id, std::string& der) const;
    // False with CRYPT_E_NOT_FOUND when the certificate has no key-provider information.
    bool KeyProvInfo(const std::string& id, TKeyProvInfo& info) const;

    // Adds (or replaces) a certificate; returns its identifier, empty on failure.
    std::string Add(std::string_view der, const TKeyProvInfo* info);
    bool Remove(const std::string& id);

private:
    std::filesystem::path m_folder;
};

} // namespace quillor::platform
