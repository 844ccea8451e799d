#include "common/private_files.h"
#include "common/private_temporaries.h"

#include "common/handle_windows.h"
#include "common/shell_folders_windows.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <random>
#include <string>
#include <vector>

namespace quillor {

namespace fs = std::filesystem;

// Under Windows "the user's alone" is an explicit protected DACL (the user and the system
// account) set when the file or folder is created, so that it never exists with the folder's
// inherited rights; a writer keeps its temporary open without delete sharing, which is what a
// cleaner finds in use.

namespace {

std::error_code LastError()
{
    return {static_cast<int>(GetLastError()), std::system_category()};
}

int ErrnoOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    default:
        return EIO;
    }
}

fs::path FolderOf(const fs::path& path)
{
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

fs::path TemporaryName(const fs::path& folder)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string name(kTemporaryPrefix);
    for (int i = 0; i < 6; ++i) {
        name += kLetters[random() % (sizeof kLetters - 1)];
    }
    return folder / name;
}

// A new file of ours only (not following a link in its place); others may read nothing and
// delete nothing while we hold it.
HANDLE CreateOwnFile(const fs::path& path, DWORD access)
{
    TOwnerOnlySecurity security;
    if (security.Attributes() == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(path.c_str(), access, 0, security.Attributes(), CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Renames what the handle (opened with DELETE access) stands for; the handle keeps it ours to
// the end, so no one can put something else under the old name meanwhile.
bool RenameByHandle(HANDLE handle, const fs::path& target, bool replace)
{
    const std::wstring name = fs::absolute(target).wstring();
    const std::size_t bytes = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(bytes, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->FileName);
    return SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(bytes));
}

} // namespace

bool CreatePrivateFolders(const fs::path& folder, std::error_code& ec)
{
    ec.clear();
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        const DWORD attributes = GetFileAttributesW(p.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                ec = std::make_error_code(std::errc::not_a_directory);
                return false;
            }
            break;
        }
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    TOwnerOnlySecurity security;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!CreateDirectoryW(it->c_str(), security.Attributes())) {
            if (GetLastError() == ERROR_ALREADY_EXISTS && fs::is_directory(*it, ec)) {
                continue; // made by someone else meanwhile
            }
            ec = LastError();
            return false;
        }
    }
    return true;
}

TFileDescriptor CreatePrivateFile(const fs::path& path, int accessFlags)
{
    const bool readToo = (accessFlags & O_RDWR) != 0;
    const HANDLE file = CreateOwnFile(path, GENERIC_WRITE | (readToo ? GENERIC_READ : 0));
    if (file == INVALID_HANDLE_VALUE) {
        errno = ErrnoOf(GetLastError());
        return TFileDescriptor();
    }
    const int fd = _open_osfhandle(
        reinterpret_cast<intptr_t>(file), (readToo ? _O_RDWR : _O_WRONLY) | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        errno = EMFILE;
    }
    return TFileDescriptor(fd);
}

bool ReplacePrivateFile(const fs::path& path, std::string_view bytes, std::error_code& ec)
{
    ec.clear();
    const fs::path folder = FolderOf(path);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const fs::path temporary = TemporaryName(folder);
        THandle file(CreateOwnFile(temporary, GENERIC_WRITE | DELETE));
        if (!file.Valid()) {
            if (GetLastError() == ERROR_FILE_EXISTS) {
                continue;
            }
            ec = LastError();
            return false;
        }
        if (!WriteAll(file.get(), bytes) || !FlushFileBuffers(file.get())
            || !RenameByHandle(file.get(), path, true)) {
            ec = LastError();
            FILE_DISPOSITION_INFO remove {TRUE};
            SetFileInformationByHandle(file.get(), FileDispositionInfo, &remove, sizeof remove);
            return false;
        }
        return true;
    }
    ec = std::make_error_code(std::errc::resource_unavailable_try_again);
    return false;
}

void RemoveStaleTemporaries(const fs::path& folder)
{
    std::error_code ec;
    for (const auto& path : TemporariesIn(folder)) {
        // A writer still at work holds its temporary with DELETE access and no delete sharing,
        // so this open (which shares no deleting either) fails for it. Held while the inside is
        // cleared; no writer takes an existing temporary over, writers only make new ones.
        THandle held(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!held.Valid()) {
            continue;
        }
        const DWORD attributes = GetFileAttributesW(path.c_str());
        const bool isFolder = attributes != INVALID_FILE_ATTRIBUTES
            && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
            && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        if (isFolder) {
            for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code removeError;
                fs::remove_all(it->path(), removeError);
            }
            ec.clear();
        }
        held.reset();
        isFolder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    }
}

TPrivateTempFolder::TPrivateTempFolder(const fs::path& parent, std::error_code& ec)
{
    ec.clear();
    TOwnerOnlySecurity security;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const fs::path temporary = TemporaryName(parent);
        if (!CreateDirectoryW(temporary.c_str(), security.Attributes())) {
            if (GetLastError() == ERROR_ALREADY_EXISTS) {
                continue;
            }
            ec = LastError();
            return;
        }
        // Held open with DELETE access and no delete sharing: the "lock" a cleaner respects, and
        // the handle Commit renames through.
        const HANDLE folder = CreateFileW(temporary.c_str(), DELETE | FILE_LIST_DIRECTORY,
            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        const int fd = folder == INVALID_HANDLE_VALUE
            ? -1
            : _open_osfhandle(reinterpret_cast<intptr_t>(folder), _O_RDONLY);
        if (fd < 0) {
            if (folder != INVALID_HANDLE_VALUE) {
                CloseHandle(folder);
            }
            RemoveDirectoryW(temporary.c_str());
            continue;
        }
        m_path = temporary;
        m_lock = TFileDescriptor(fd);
        return;
    }
    ec = std::make_error_code(std::errc::resource_unavailable_try_again);
}

TPrivateTempFolder::~TPrivateTempFolder()
{
    if (!m_committed && !m_path.empty()) {
        m_lock.reset();
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
}

bool TPrivateTempFolder::WriteFile(
    std::string_view name, std::string_view bytes, std::error_code& ec)
{
    ec.clear();
    THandle file(CreateOwnFile(m_path / std::string(name), GENERIC_WRITE));
    if (!file.Valid()) {
        ec = LastError();
        return false;
    }
    if (!WriteAll(file.get(), bytes) || !FlushFileBuffers(file.get())) {
        ec = LastError();
        return false;
    }
    return true;
}

bool TPrivateTempFolder::Commit(const fs::path& target, std::error_code& ec)
{
    ec.clear();
    const HANDLE folder = reinterpret_cast<HANDLE>(_get_osfhandle(m_lock.get()));
    if (!RenameByHandle(folder, target, false)) {
        const DWORD error = GetLastError();
        ec = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS
            ? std::make_error_code(std::errc::file_exists)
            : std::error_code(static_cast<int>(error), std::system_category());
        return false;
    }
    m_committed = true;
    m_lock.reset(); // the folder is in place: no longer held against others
    return true;
}

} // namespace quillor
