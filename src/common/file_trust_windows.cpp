#include "common/file_trust.h"
#include "common/file_trust_platform.h"

#include <vector>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace quillor {

namespace fs = std::filesystem;

// The same rule as elsewhere, in the terms of Windows security: the file and every folder above it
// belong to the user, the system account, the administrators or the installer service, and no one
// else is allowed to write the file, change its rights, or rename or remove it or a folder above
// it. Being allowed to add new entries to a folder is harmless (it plays the sticky folder): that
// cannot replace what is ours.

namespace {

constexpr ACCESS_MASK kFileWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER
    | DELETE | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK kFolderWrite
    = FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;

class TSid {
public:
    explicit TSid(const wchar_t* text)
    {
        if (!ConvertStringSidToSidW(text, &m_sid)) {
            m_sid = nullptr;
        }
    }
    ~TSid()
    {
        if (m_sid != nullptr) {
            LocalFree(m_sid);
        }
    }
    TSid(const TSid&) = delete;
    TSid& operator=(const TSid&) = delete;
    PSID get() const { return m_sid; }

private:
    PSID m_sid = nullptr;
};

std::vector<unsigned char> CurrentUser()
{
    std::vector<unsigned char> buffer;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        buffer.resize(size);
        if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            buffer.clear();
        }
        CloseHandle(token);
    }
    return buffer;
}

bool Trusted(PSID sid)
{
    static const std::vector<unsigned char> kUser = CurrentUser();
    if (!kUser.empty()
        && EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(kUser.data())->User.Sid)) {
        return true;
    }
    // The system, the administrators, the installer service; CREATOR OWNER stands for whoever
    // made an entry, which for ours is one of these.
    for (const wchar_t* text : {L"S-1-5-18", L"S-1-5-32-544",
             L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", L"S-1-3-0"}) {
        const TSid known(text);
        if (known.get() != nullptr && EqualSid(sid, known.get())) {
            return true;
        }
    }
    return false;
}

std::string SidText(PSID sid)
{
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text)) {
        return "?";
    }
    std::string result = text;
    LocalFree(text);
    return result;
}

// Why the entry is not safe ("он принадлежит ...", "доступен для записи ..."), or nothing.
std::optional<std::string> Unsafe(const fs::path& path, ACCESS_MASK dangerous, bool& unreadable)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    unreadable = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                     nullptr, &descriptor)
        != ERROR_SUCCESS;
    if (unreadable) {
        return std::nullopt;
    }
    std::optional<std::string> reason;
    if (owner == nullptr || !Trusted(owner)) {
        reason = "принадлежит другому пользователю (" + (owner ? SidText(owner) : "?") + ")";
    } else if (dacl == nullptr) {
        reason = "доступен для записи другим пользователям"; // no DACL: everyone, everything
    } else {
        for (DWORD i = 0; i < dacl->AceCount && !reason; ++i) {
            void* entry = nullptr;
            if (!GetAce(dacl, i, &entry)) {
                continue;
            }
            const auto* header = static_cast<const ACE_HEADER*>(entry);
            // Only what applies to this entry itself; denials only take rights away.
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE
                || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
                continue;
            }
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
            PSID sid = const_cast<DWORD*>(&allowed->SidStart);
            if ((allowed->Mask & dangerous) != 0 && !Trusted(sid)) {
                reason = "доступен для записи другим пользователям (" + SidText(sid) + ")";
            }
        }
    }
    LocalFree(descriptor);
    return reason;
}

} // namespace

TTrustFinding CheckTrustedFile(const fs::path& real)
{
    std::error_code ec;
    if (!fs::is_regular_file(real, ec)) {
        return {"не является обычным файлом"};
    }
    bool unreadable = false;
    auto reason = Unsafe(real, kFileWrite, unreadable);
    return {std::move(reason), unreadable};
}

TTrustFinding CheckTrustedFolder(const fs::path& folder)
{
    bool unreadable = false;
    auto reason = Unsafe(folder, kFolderWrite, unreadable);
    return {std::move(reason), unreadable};
}

} // namespace quillor
