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
struct KeyProvInfo {
    std::string containerName; // as the container is opened: its fully qualified name
    std::string providerName;
    std::uint32_t providerType = 0;
    std::uint32_t flags = 0;
    std::uint32_t keySpec = 2;
};

class CertStore {
public:
    // Opens (creating when needed) a store of the current user; null with the last error set.
    static std::unique_ptr<CertStore> openSystemStore(std::string_view name);

    const std::filesystem::path& folder() const { return m_folder; }
    // Identifiers (SHA-1 thumbprints) of the store's certificates, in store order.
    std::vector<std::string> certificates() const;
    bool certificate(const std::string& id, std::string& der) const;
    // False with CRYPT_E_NOT_FOUND when the certificate has no key-provider information.
    bool keyProvInfo(const std::string& id, KeyProvInfo& info) const;

    // Adds (or replaces) a certificate; returns its identifier, empty on failure.
    std::string add(std::string_view der, const KeyProvInfo* info);
    bool remove(const std::string& id);

private:
    std::filesystem::path m_folder;
};

} // namespace quillor::platform
