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
    return userDataDir() / "keys" / name;
}

} // namespace

std::filesystem::path providersFile()
{
    std::lock_guard lock(g_mutex);
    return g_providersFile.empty() ? userDataDir() / "providers.ini" : g_providersFile;
}

void setProvidersFile(std::filesystem::path path)
{
    std::lock_guard lock(g_mutex);
    g_providersFile = std::move(path);
}

bool isValidObjectName(std::string_view name)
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

std::vector<ProviderInfo> installedProviders()
{
    const auto path = providersFile();
    // The file names the folders keys are taken from: one another user could have written is
    // passed over as if it were not there.
    const auto content = MayUseFile(path) ? ReadWholeFile(path) : std::nullopt;
    if (!content) {
        return {{std::string(kDefaultProviderName), kDefaultProviderType,
            DefaultFolder(std::string(kDefaultProviderName))}};
    }
    std::istringstream in(*content);
    std::vector<ProviderInfo> result;
    ProviderInfo current;
    bool inSection = false;
    bool hasType = false;
    auto flush = [&] {
        if (inSection && (hasType || !current.module.empty()) && isValidObjectName(current.name)) {
            if (!hasType) {
                current.type = kDefaultProviderType;
            }
            if (current.folder.empty()) {
                current.folder = DefaultFolder(current.name);
            }
            result.push_back(current);
        }
    };
    std::string line;
    while (std::getline(in, line)) {
        const std::string text = trim(line);
        if (text.empty() || text[0] == ';' || text[0] == '#') {
            continue;
        }
        if (text.front() == '[' && text.back() == ']') {
            flush();
            current
                = ProviderInfo {trim(std::string_view(text).substr(1, text.size() - 2)), 0, {}, {}};
            inSection = true;
            hasType = false;
            continue;
        }
        const auto eq = text.find('=');
        if (!inSection || eq == std::string::npos) {
            continue;
        }
        const std::string key = trim(std::string_view(text).substr(0, eq));
        const std::string value = trim(std::string_view(text).substr(eq + 1));
        if (equalsIgnoreCase(key, "Type")) {
            int type = 0;
            hasType = parseInteger(value, type) && type > 0;
            current.type = static_cast<std::uint32_t>(type);
        } else if (equalsIgnoreCase(key, "Folder") && !value.empty()) {
            current.folder = value;
        } else if (equalsIgnoreCase(key, "Module") && !value.empty()) {
            current.module = value;
        }
    }
    flush();
    return result;
}

bool CryptEnumProviders(std::uint32_t index, std::uint32_t& type, std::string& name)
{
    const auto providers = installedProviders();
    if (index >= providers.size()) {
        return fail(ERROR_NO_MORE_ITEMS);
    }
    type = providers[index].type;
    name = providers[index].name;
    return true;
}

bool findProvider(std::string_view name, std::uint32_t type, ProviderInfo& provider)
{
    bool typeKnown = false;
    for (const auto& p : installedProviders()) {
        if (p.type != type) {
            continue;
        }
        typeKnown = true;
        if (name.empty() || equalsIgnoreCase(p.name, name)) {
            provider = p;
            return true;
        }
    }
    return fail(typeKnown ? NTE_KEYSET_NOT_DEF : NTE_PROV_TYPE_NOT_DEF);
}

} // namespace quillor::platform
