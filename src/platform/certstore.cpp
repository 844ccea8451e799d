/*
 * Keeps a user's certificates as files named after the upper-case SHA-1 of their bytes.
 * OpenSystemStore fixes the folder, Add writes a certificate and its optional key record, and the
 * identifier Add returns is what the lookups and Remove expect. The folder path is the only state
 * in memory, so each call works on the files as they are at that moment.
 */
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

// 40 digits are the 20 bytes of a SHA-1. Lower case is refused because Thumbprint writes upper
// case, and since identifiers become file names, the check also keeps path separators out of them.
bool IsHexId(std::string_view id)
{
    return id.size() == 40 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    });
}

// Depends only on the bytes, so adding the same certificate again lands on the same file and
// replaces it.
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

std::unique_ptr<TCertStore> TCertStore::OpenSystemStore(std::string_view name)
{
    if (!IsValidObjectName(name)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::unique_ptr<TCertStore> store(new TCertStore);
    store->m_folder = UserDataDir() / "store" / std::string(name);
    std::error_code ec;
    CreatePrivateFolders(store->m_folder, ec);
    // The outcome is judged by whether the folder exists now, not by the error from creating it,
    // so a store that was already there opens normally.
    if (!std::filesystem::is_directory(store->m_folder, ec)) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return store;
}

// Key records and files with other names are skipped. A folder that cannot be read gives an empty
// list, not an error.
std::vector<std::string> TCertStore::Certificates() const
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
    // Directory iteration has no defined order; sorting makes the listing repeatable.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// A malformed identifier, a missing file and an unreadable one all give CRYPT_E_NOT_FOUND, and der
// is then unchanged.
bool TCertStore::certificate(const std::string& id, std::string& der) const
{
    if (!IsHexId(id)) {
        return Fail(CRYPT_E_NOT_FOUND);
    }
    auto bytes = ReadWholeFile(m_folder / (id + ".cer"));
    if (!bytes) {
        return Fail(CRYPT_E_NOT_FOUND);
    }
    der = std::move(*bytes);
    return true;
}

bool TCertStore::KeyProvInfo(const std::string& id, TKeyProvInfo& info) const
{
    const auto path = m_folder / (id + ".prov");
    std::error_code ec;
    if (!IsHexId(id) || !std::filesystem::is_regular_file(path, ec)) {
        return Fail(CRYPT_E_NOT_FOUND);
    }
    const TIniFile ini(path);
    info.ContainerName = ini.ReadString("KeyProvInfo", "ContainerName", "");
    info.ProviderName = ini.ReadString("KeyProvInfo", "ProviderName", "");
    info.ProviderType
        = static_cast<std::uint32_t>(ini.ReadInteger("KeyProvInfo", "ProviderType", 0));
    info.Flags = static_cast<std::uint32_t>(ini.ReadInteger("KeyProvInfo", "Flags", 0));
    info.KeySpec = static_cast<std::uint32_t>(ini.ReadInteger("KeyProvInfo", "KeySpec", 2));
    // A record without a container name points to no key and counts as absent. The other fields of
    // info have been overwritten by then, so callers should use them only after true.
    if (info.ContainerName.empty()) {
        return Fail(CRYPT_E_NOT_FOUND);
    }
    return true;
}

// The bytes must parse as a certificate before anything is written.
std::string TCertStore::Add(std::string_view der, const TKeyProvInfo* info)
{
    if (!X509FromDer(der)) {
        SetLastErrorCode(CRYPT_E_ASN1_BADTAG);
        return {};
    }
    const auto id = Thumbprint(der);
    RemoveStaleTemporaries(m_folder); // what writers that ended half-way left
    std::error_code ec;
    if (!ReplacePrivateFile(m_folder / (id + ".cer"), der, ec)) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return {};
    }
    // The old key record goes in any case, so adding with a null info also detaches the key. A
    // missing record is no error here.
    std::filesystem::remove(m_folder / (id + ".prov"), ec);
    if (info != nullptr) {
        TIniFile ini(m_folder / (id + ".prov"));
        ini.WriteString("KeyProvInfo", "ContainerName", info->ContainerName);
        ini.WriteString("KeyProvInfo", "ProviderName", info->ProviderName);
        ini.WriteInteger("KeyProvInfo", "ProviderType", static_cast<int>(info->ProviderType));
        ini.WriteInteger("KeyProvInfo", "Flags", static_cast<int>(info->Flags));
        ini.WriteInteger("KeyProvInfo", "KeySpec", static_cast<int>(info->KeySpec));
        try {
            ini.Save();
        } catch (const std::exception&) {
            SetLastErrorCode(ERROR_ACCESS_DENIED);
            return {};
        }
    }
    return id;
}

bool TCertStore::Remove(const std::string& id)
{
    std::error_code ec;
    // remove returns false when there was no such file, so removing the same identifier twice
    // fails the second time. The key record is optional, and its removal does not affect the
    // result.
    if (!IsHexId(id) || !std::filesystem::remove(m_folder / (id + ".cer"), ec)) {
        return Fail(CRYPT_E_NOT_FOUND);
    }
    std::filesystem::remove(m_folder / (id + ".prov"), ec);
    return true;
}

} // namespace quillor::platform
