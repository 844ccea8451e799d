#pragma once
// Installed crypto providers. On this platform a provider is an entry of the providers file in the
// user's data folder:
//
//   [Quillor Software CSP]
//   Type=80
//   Folder=/path/to/containers      (optional; default <user data>/keys/<provider name>)
//
// A section with a Module= line names a PKCS #11 module file instead (token/token_modules.h); its
// Type is optional there.
//
// The section name is the provider's name. When the file does not exist (or another user could
// have written it, see common/file_trust.h), one software provider, "Quillor Software CSP" of
// type 80, is installed.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillor::platform {

inline constexpr std::string_view kDefaultProviderName = "Quillor Software CSP";
inline constexpr std::uint32_t kDefaultProviderType = 80;

struct TProviderInfo {
    std::string name;
    std::uint32_t Type = 0;
    std::filesystem::path Folder; // where its key containers live
    std::filesystem::path Module; // a PKCS #11 module's file: the provider's keys are on tokens
};

// <user data>/providers.ini unless overridden (empty path restores the default).
std::filesystem::path ProvidersFile();
void SetProvidersFile(std::filesystem::path path);

// The installed providers in file order. Entries without a valid Type are skipped.
std::vector<TProviderInfo> InstalledProviders();

// The provider at an index: false with ERROR_NO_MORE_ITEMS past the end.
bool CryptEnumProviders(std::uint32_t index, std::uint32_t& type, std::string& name);

// The provider of a type with a name (empty name: the first of that type, as a type's default
// provider). False with NTE_PROV_TYPE_NOT_DEF / NTE_KEYSET_NOT_DEF when there is none.
bool FindProvider(std::string_view name, std::uint32_t type, TProviderInfo& provider);

// A container or provider name usable as one folder name (no separators, not "." or "..", not a
// temporary name of an import at work).
bool IsValidObjectName(std::string_view name);

} // namespace quillor::platform
