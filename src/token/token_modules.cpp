#include "token/token_modules.h"

#include "common/c_handle.h"
#include "common/file_trust.h"
#include "platform/lasterror.h"
#include "token/token_error.h"

#include <cstdlib>
#include <libp11.h>
#include <openssl/err.h>
#include <p11-kit/p11-kit.h>
#include <system_error>

namespace quillor::token {

namespace {

std::string SameFileKey(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path, ec);
    return ec ? path.string() : canonical.string();
}

void FreeP11KitText(char* text)
{
    std::free(text);
}
using TP11KitText = TCHandle<char, FreeP11KitText>;

} // namespace

// p11-kit's way of reading its configuration from other files (its own tests use it); not in its
// public header.
extern "C" void p11_kit_override_system_files(const char* systemConf, const char* userConf,
    const char* packageModules, const char* systemModules, const char* userModules);

std::vector<TTokenModule> P11KitModules()
{
    std::vector<TTokenModule> result;
    // An isolated setup (the tests) names a configuration folder of its own: p11-kit reads no
    // user configuration for root, so the environment's XDG_CONFIG_HOME cannot stand in for it.
    if (const char* own = std::getenv(kP11KitConfigVariable); own != nullptr && *own != '\0') {
        const std::filesystem::path folder(own);
        // p11-kit keeps the pointers, not copies: the texts live as long as the process.
        static std::string conf;
        static std::string modules;
        conf = (folder / "pkcs11.conf").string();
        if (!MayUseFile(conf)) {
            return result;
        }
        modules = (folder / "modules").string();
        p11_kit_override_system_files(
            conf.c_str(), conf.c_str(), modules.c_str(), modules.c_str(), modules.c_str());
    }
    // Loaded only to read their names and files: nothing is initialised here.
    CK_FUNCTION_LIST** modules = p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED);
    if (modules == nullptr) {
        return result;
    }
    for (CK_FUNCTION_LIST** m = modules; *m != nullptr; ++m) {
        const TP11KitText name(p11_kit_module_get_name(*m));
        const TP11KitText file(p11_kit_module_get_filename(*m));
        if (name && file) {
            result.push_back({name.get(), kTokenProviderType, file.get(), true});
        }
    }
    p11_kit_modules_release(modules);
    return result;
}

std::vector<TTokenModule> TokenModules()
{
    std::vector<TTokenModule> result;
    std::vector<std::string> files;
    for (const auto& provider : platform::InstalledProviders()) {
        if (!provider.Module.empty()) {
            result.push_back({provider.name, provider.Type, provider.Module, false});
            files.push_back(SameFileKey(provider.Module));
        }
    }
    for (auto& module : P11KitModules()) {
        const auto key = SameFileKey(module.Path);
        bool named = false;
        for (const auto& file : files) {
            named = named || file == key;
        }
        if (!named) {
            files.push_back(key);
            result.push_back(std::move(module));
        }
    }
    return result;
}

std::unique_ptr<TLoadedModule> TLoadedModule::Load(const std::filesystem::path& path)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        TokenFail(NTE_PROV_DLL_NOT_FOUND, "no module file " + path.string());
        return nullptr;
    }
    // A module named by the providers file runs in this process: only one no other user could
    // have put there.
    if (!MayUseFile(path)) {
        TokenFail(NTE_PROVIDER_DLL_FAIL, "module file " + path.string() + " is not trusted");
        return nullptr;
    }
    PKCS11_CTX* ctx = PKCS11_CTX_new();
    if (ctx == nullptr) {
        TokenFailFromQueue(platform::NTE_FAIL, "PKCS11_CTX_new");
        return nullptr;
    }
    if (PKCS11_CTX_load(ctx, path.c_str()) != 0) {
        TokenFailFromQueue(NTE_PROVIDER_DLL_FAIL, "loading " + path.string());
        platform::SetLastErrorCode(NTE_PROVIDER_DLL_FAIL); // whatever C_Initialize answered
        PKCS11_CTX_free(ctx);
        return nullptr;
    }
    ERR_clear_error();
    return std::unique_ptr<TLoadedModule>(new TLoadedModule(ctx, path));
}

TLoadedModule::~TLoadedModule()
{
    PKCS11_CTX_unload(m_ctx);
    PKCS11_CTX_free(m_ctx);
    ERR_clear_error();
}

TLoadedModule* TModuleSet::Get(const std::filesystem::path& path)
{
    const auto key = SameFileKey(path);
    if (const auto found = m_modules.find(key); found != m_modules.end()) {
        return found->second.get();
    }
    auto loaded = TLoadedModule::Load(path);
    if (!loaded) {
        return nullptr;
    }
    return m_modules.emplace(key, std::move(loaded)).first->second.get();
}

} // namespace quillor::token
