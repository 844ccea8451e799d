#include "common/shell_folders_windows.h"

#include <sddl.h>
#include <string>
#include <vector>

namespace quillor {

std::filesystem::path KnownFolder(const KNOWNFOLDERID& id)
{
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
    std::filesystem::path result;
    if (SUCCEEDED(hr) && path != nullptr) {
        result = path;
    }
    CoTaskMemFree(path); // also after a failure, as the shell asks
    return result;
}

namespace {

// The textual SID of the user this process runs as; empty on failure.
std::wstring CurrentUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    std::wstring text;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        LPWSTR sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            text = sid;
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return text;
}

} // namespace

TOwnerOnlySecurity::TOwnerOnlySecurity()
{
    const std::wstring sid = CurrentUserSid();
    if (sid.empty()) {
        return;
    }
    // P: not widened by what the parent folder grants; OICI: files and folders inside inherit it.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl.c_str(), SDDL_REVISION_1, &m_descriptor, nullptr)) {
        m_descriptor = nullptr;
        return;
    }
    m_attributes.nLength = sizeof m_attributes;
    m_attributes.lpSecurityDescriptor = m_descriptor;
    m_attributes.bInheritHandle = FALSE;
}

TOwnerOnlySecurity::~TOwnerOnlySecurity()
{
    if (m_descriptor != nullptr) {
        LocalFree(m_descriptor);
    }
}

} // namespace quillor
