#include "platform/providers.h"

#include "common/file_trust.h"
#include "common/files.h"
#include "common/folders.h"
#include "common/ini.h"
#include "common/private_files.h"
#include "common/text.h"
#include "platform/lasterror.h"

#include <mutex>
#include <sstream>

namespace quillor::platform {

namespace {

std::mutex g_mutex;
std::filesystem::path g_providersFile;

std::filesystem::path DefaultFolder(const std::string& name)
{
    return UserDataDir() / "keys" / name;
}

} // namespace

std::filesystem::path ProvidersFile()
{
    std::lock_guard lock(g_mutex);
    return g_providersFile.empty() ? UserDataDir() / "providers.ini" : g_providersFile;
}

void SetProvidersFile(std::filesystem::path path)
{
    std::lock_guard lock(g_mutex);
    g_providersFile = std::move(path);
}

bool IsValidObjectName(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 255 || IsTemporaryName(name)) {
        return false;
    }
    for (const char c : name) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
    }
    return true;
}

std::vector<TProviderInfo> InstalledProviders()
{
    const auto path = ProvidersFile();
    // The file names the folders keys are taken from: one another user could have written is
    // passed over as if it were not there.
    const auto content = MayUseFile(path) ? ReadWholeFile(path) : std::nullopt;
    if (!content) {
        return {{std::string(kDefaultProviderName), kDefaultProviderType,
            DefaultFolder(std::string(kDefaultProviderName))}};
    }
    std::istringstream in(*content);
    std::vector<TProviderInfo> result;
    TProviderInfo current;
    bool inSection = false;
    bool hasType = false;
    auto flush = [&] {
        if (inSection && (hasType || !current.Module.empty()) && IsValidObjectName(current.name)) {
            if (!hasType) {
                current.Type = kDefaultProviderType;
            }
            if (current.Folder.empty()) {
                current.Folder = DefaultFolder(current.name);
            }
            result.push_back(current);
        }
    };
    std::string line;
    while (std::getline(in, line)) {
        const std::string text = Trim(line);
        if (text.empty() || text[0] == ';' || text[0] == '#') {
            continue;
        }
        if (text.front() == '[' && text.back() == ']') {
            flush();
            current = TProviderInfo {
                Trim(std::string_view(text).substr(1, text.size() - 2)), 0, {}, {}};
            inSection = true;
            hasType = false;
            continue;
        }
        const auto eq = text.find('=');
        if (!inSection || eq == std::string::npos) {
            continue;
        }
        const std::string key = Trim(std::string_view(text).substr(0, eq));
        const std::string value = Trim(std::string_view(text).substr(eq + 1));
        if (EqualsIgnoreCase(key, "Type")) {
            int type = 0;
            hasType = ParseInteger(value, type) && type > 0;
            current.Type = static_cast<std::uint32_t>(type);
        } else if (EqualsIgnoreCase(key, "Folder") && !value.empty()) {
            current.Folder = value;
        } else if (EqualsIgnoreCase(key, "Module") && !value.empty()) {
            current.Module = value;
        }
    }
    flush();
    return result;
}

bool CryptEnumProviders(std::uint32_t index, std::uint32_t& type, std::string& name)
{
    const auto providers = InstalledProviders();
    if (index >= providers.size()) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    type = providers[index].Type;
    name = providers[index].name;
    return true;
}

bool FindProvider(std::string_view name, std::uint32_t type, TProviderInfo& provider)
{
    bool typeKnown = false;
    for (const auto& p : InstalledProviders()) {
        if (p.Type != type) {
            continue;
        }
        typeKnown = true;
        if (name.empty() || EqualsIgnoreCase(p.name, name)) {
            provider = p;
            return true;
        }
    }
    return Fail(typeKnown ? NTE_KEYSET_NOT_DEF : NTE_PROV_TYPE_NOT_DEF);
}

} // namespace quillor::platform
