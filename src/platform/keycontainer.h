#pragma once
// Key containers of the software providers. A container is a folder in its provider's folder:
//   signature.key  the signature key, PKCS #8 DER (encrypted with the container password if any)
//   exchange.key   an exchange key, the same way (used when there is no signature key)
//   certificate.cer  the key's certificate, DER (optional)
// A container is named outside by its fully qualified name "\\.\<provider name>\<container>".
#include "platform/ossl.h"
#include "platform/providers.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillor::platform {

inline constexpr std::uint32_t CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr std::uint32_t CRYPT_NEWKEYSET = 0x8;
inline constexpr std::uint32_t CRYPT_MACHINE_KEYSET = 0x20;
inline constexpr std::uint32_t CRYPT_SILENT = 0x40;
inline constexpr std::uint32_t CRYPT_FIRST = 0x1;
inline constexpr std::uint32_t CRYPT_NEXT = 0x2;
inline constexpr std::uint32_t CRYPT_FQCN = 0x10;
inline constexpr std::uint32_t AT_KEYEXCHANGE = 1;
inline constexpr std::uint32_t AT_SIGNATURE = 2;

// "\\.\<provider>\<container>"
std::string MakeFqcn(std::string_view providerName, std::string_view containerName);

// An open provider context: either a verification context of a provider (to enumerate its
// containers) or one open container.
class TCryptContext {
public:
    // Opens a container (by its plain or fully qualified name) of the provider of the type (and
    // name, when given), or with CRYPT_VERIFYCONTEXT no container. Null with the last error set:
    // NTE_BAD_KEYSET for a container that does not exist, NTE_PROV_TYPE_NOT_DEF for an unknown
    // type, NTE_KEYSET_NOT_DEF for an unknown provider name.
    static std::unique_ptr<TCryptContext> Acquire(std::string_view container,
        std::string_view providerName, std::uint32_t type, std::uint32_t flags);
    // The same with the provider already looked up (the one an enumeration was made with); a
    // fully qualified name must name that provider.
    static std::unique_ptr<TCryptContext> Acquire(
        std::string_view container, const TProviderInfo& provider, std::uint32_t flags);

    const TProviderInfo& Provider() const { return m_provider; }
    const std::string& ContainerName() const { return m_container; }
    std::string Fqcn() const { return MakeFqcn(m_provider.name, m_container); }

    // Container enumeration of a verification context: CRYPT_FIRST restarts, CRYPT_NEXT goes on;
    // with CRYPT_FQCN the names are fully qualified. False with ERROR_NO_MORE_ITEMS at the end.
    bool EnumContainers(std::uint32_t flags, std::string& name);

    // Whether the container holds a key of that kind (false with NTE_NO_KEY).
    bool HasUserKey(std::uint32_t keySpec) const;
    // The certificate stored with the key (false with SCARD_E_NO_SUCH_CERTIFICATE).
    bool KeyCertificate(std::uint32_t keySpec, std::string& der) const;
    // Unlocks the keys with the password (8-bit bytes). A key stored without encryption needs
    // none; an encrypted key that does not decrypt fails with SCARD_E_INVALID_CHV.
    bool SetSignaturePin(std::string_view password);
    // The unlocked private key, or null with NTE_PERM (locked) / NTE_NO_KEY.
    EVP_PKEY* PrivateKey(std::uint32_t keySpec);

private:
    TCryptContext() = default;
    std::filesystem::path KeyFile(std::uint32_t keySpec) const;

    TProviderInfo m_provider;
    std::string m_container;
    std::filesystem::path m_folder;
    std::vector<std::string> m_enumeration;
    std::size_t m_enumPos = 0;
    TEvpPkeyPtr m_signatureKey;
    TEvpPkeyPtr m_exchangeKey;
};

// Writing containers (the key tool).
// Creates a new container with the key (encrypted with the password when it is not empty) and
// optionally its certificate. False with NTE_EXISTS when the name is taken.
bool CreateContainer(const TProviderInfo& provider, std::string_view name, EVP_PKEY* key,
    std::string_view password, const std::optional<std::string>& certificateDer);
bool DeleteContainer(const TProviderInfo& provider, std::string_view name);
// Container names of a provider in listing order (sorted by name).
std::vector<std::string> ContainerNames(const TProviderInfo& provider);

} // namespace quillor::platform
