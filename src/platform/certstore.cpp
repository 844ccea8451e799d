#include "platform/certstore.h"

#include "common/files.h"
#include "common/folders.h"
#include "common/ini.h"
#include "common/private_files.h"
#include "platform/lasterror.h"
#include "platform/ossl.h"
#include "platform/providers.h"

#include <algorithm>
#include <openssl/evp.h>

namespace quillor::platform {

namespace {

bool IsHexId(std::string_view id)
{
    return id.size() == 40 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    });
}

std::string Thumbprint(std::string_view der)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), md, &len, EVP_sha1(), nullptr);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex.push_back(kDigits[md[i] >> 4]);
        hex.push_back(kDigits[md[i] & 15]);
    }
    return hex;
}

} // namespace

std::unique_ptr<CertStore> CertStore::openSystemStore(std::string_view name)
{
    if (!isValidObjectName(name)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::unique_ptr<CertStore> store(new CertStore);
    store->m_folder = userDataDir() / "store" / std::string(name);
    std::error_code ec;
    CreatePrivateFolders(store->m_folder, ec);
    if (!std::filesystem::is_directory(store->m_folder, ec)) {
        setLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return store;
}

std::vector<std::string> CertStore::certificates() const
{
    std::vector<std::string> ids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(m_folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto& path = it->path();
        if (path.extension() == ".cer" && IsHexId(path.stem().string())) {
            ids.push_back(path.stem().string());
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool CertStore::certificate(const std::string& id, std::string& der) const
{
    if (!IsHexId(id)) {
        return fail(CRYPT_E_NOT_FOUND);
    }
    auto bytes = ReadWholeFile(m_folder / (id + ".cer"));
    if (!bytes) {
        return fail(CRYPT_E_NOT_FOUND);
    }
    der = std::move(*bytes);
    return true;
}

bool CertStore::keyProvInfo(const std::string& id, KeyProvInfo& info) const
{
    const auto path = m_folder / (id + ".prov");
    std::error_code ec;
    if (!IsHexId(id) || !std::filesystem::is_regular_file(path, ec)) {
        return fail(CRYPT_E_NOT_FOUND);
    }
    const IniFile ini(path);
    info.containerName = ini.readString("KeyProvInfo", "ContainerName", "");
    info.providerName = ini.readString("KeyProvInfo", "ProviderName", "");
    info.providerType
        = static_cast<std::uint32_t>(ini.readInteger("KeyProvInfo", "ProviderType", 0));
    info.flags = static_cast<std::uint32_t>(ini.readInteger("KeyProvInfo", "Flags", 0));
    info.keySpec = static_cast<std::uint32_t>(ini.readInteger("KeyProvInfo", "KeySpec", 2));
    if (info.containerName.empty()) {
        return fail(CRYPT_E_NOT_FOUND);
    }
    return true;
}

std::string CertStore::add(std::string_view der, const KeyProvInfo* info)
{
    if (!x509FromDer(der)) {
        setLastError(CRYPT_E_ASN1_BADTAG);
        return {};
    }
    const auto id = Thumbprint(der);
    RemoveStaleTemporaries(m_folder); // what writers that ended half-way left
    std::error_code ec;
    if (!ReplacePrivateFile(m_folder / (id + ".cer"), der, ec)) {
        setLastError(ERROR_ACCESS_DENIED);
        return {};
    }
    std::filesystem::remove(m_folder / (id + ".prov"), ec);
    if (info != nullptr) {
        IniFile ini(m_folder / (id + ".prov"));
        ini.writeString("KeyProvInfo", "ContainerName", info->containerName);
        ini.writeString("KeyProvInfo", "ProviderName", info->providerName);
        ini.writeInteger("KeyProvInfo", "ProviderType", static_cast<int>(info->providerType));
        ini.writeInteger("KeyProvInfo", "Flags", static_cast<int>(info->flags));
        ini.writeInteger("KeyProvInfo", "KeySpec", static_cast<int>(info->keySpec));
        try {
            ini.save();
        } catch (const std::exception&) {
            setLastError(ERROR_ACCESS_DENIED);
            return {};
        }
    }
    return id;
}

bool CertStore::remove(const std::string& id)
{
    std::error_code ec;
    if (!IsHexId(id) || !std::filesystem::remove(m_folder / (id + ".cer"), ec)) {
        return fail(CRYPT_E_NOT_FOUND);
    }
    std::filesystem::remove(m_folder / (id + ".prov"), ec);
    return true;
}

} // namespace quillor::platform
