#pragma once
// PKCS #11 modules as providers. Every module registered with p11-kit (the system's and the user's
// module configuration) is one provider named by its p11-kit name; so is every section of the
// providers file with a Module= line naming a module file, named by the section:
//
//   [My Token CSP]
//   Type=80
//   Module=/usr/lib/softhsm/libsofthsm2.so
//
// A module file named both ways is the providers file's provider only.
#include "platform/providers.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct PKCS11_ctx_st;

namespace quillor::token {

// The provider type of a p11-kit module's keys (a providers file entry gives its own).
inline constexpr std::uint32_t kTokenProviderType = platform::kDefaultProviderType;

struct TTokenModule {
    std::string Name; // the provider's name
    std::uint32_t Type = kTokenProviderType;
    std::filesystem::path Path;
    bool FromP11Kit = false;
};

// A folder with a pkcs11.conf and a modules folder that p11-kit reads in place of the system's and
// the user's configuration (isolated setups such as the tests).
inline constexpr const char* kP11KitConfigVariable = "QUILLOR_P11KIT_CONFIG";

// The modules in provider order: the providers file's first, then p11-kit's.
std::vector<TTokenModule> TokenModules();
// The modules registered with p11-kit.
std::vector<TTokenModule> P11KitModules();

// One module loaded and initialised through libp11; finalised and unloaded by the destructor.
class TLoadedModule {
public:
    // Null with the last error set: NTE_PROV_DLL_NOT_FOUND for a missing file,
    // NTE_PROVIDER_DLL_FAIL for a file that does not load or whose C_Initialize fails.
    static std::unique_ptr<TLoadedModule> Load(const std::filesystem::path& path);
    ~TLoadedModule();
    TLoadedModule(const TLoadedModule&) = delete;
    TLoadedModule& operator=(const TLoadedModule&) = delete;

    PKCS11_ctx_st* Context() const { return m_ctx; }
    const std::filesystem::path& Path() const { return m_path; }

private:
    TLoadedModule(PKCS11_ctx_st* ctx, std::filesystem::path path)
        : m_ctx(ctx)
        , m_path(std::move(path))
    {
    }
    PKCS11_ctx_st* m_ctx;
    std::filesystem::path m_path;
};

// The modules one owner (an engine, the key tool) has loaded, by file: a module is loaded on first
// use and stays loaded until the set ends, since modules do not take a second initialisation in
// one process well. A module that failed is tried again on the next use. Not thread-safe: the
// owner serialises its calls.
class TModuleSet {
public:
    // The loaded module, or null with the last error set (see TLoadedModule::Load).
    TLoadedModule* Get(const std::filesystem::path& path);

private:
    std::map<std::string, std::unique_ptr<TLoadedModule>> m_modules;
};

} // namespace quillor::token
