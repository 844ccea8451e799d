#include "common/private_files.h"
#include "common/private_temporaries.h"

#include "common/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <vector>

namespace quillor {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

std::error_code LastError()
{
    return {errno, std::generic_category()};
}

// The umask may have taken owner bits away from what was just made; putting them back opens
// nothing to others.
void RestoreOwnerBits(int fd, mode_t wanted)
{
    struct stat status { };
    if (::fstat(fd, &status) == 0 && (status.st_mode & 07777) != wanted) {
        ::fchmod(fd, wanted);
    }
}

fs::path FolderOf(const fs::path& path)
{
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Makes a rename durable: the folder's entry is written to the disk too.
void SyncFolder(const fs::path& folder)
{
    const TFileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Valid()) {
        ::fsync(fd.get());
    }
}

bool SameFile(int fd, const fs::path& path)
{
    struct stat opened { };
    struct stat named { };
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0
        && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Locks a temporary just made. A cleaner may have found it in the moment before the lock and
// removed it; then the caller makes another one.
bool LockFresh(int fd, const fs::path& path)
{
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return SameFile(fd, path);
}

std::string TemporaryTemplate(const fs::path& folder)
{
    return (folder / (std::string(kTemporaryPrefix) + "XXXXXX")).string();
}

} // namespace

bool CreatePrivateFolders(const fs::path& folder, std::error_code& ec)
{
    ec.clear();
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat status { };
        if (::stat(p.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode)) {
                ec = std::make_error_code(std::errc::not_a_directory);
                return false;
            }
            break;
        }
        if (errno != ENOENT) {
            ec = LastError();
            return false;
        }
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), kFolderMode) != 0) {
            if (errno == EEXIST && fs::is_directory(*it, ec)) {
                continue; // made by someone else meanwhile
            }
            ec = LastError();
            return false;
        }
        const TFileDescriptor made(
            ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.Valid()) {
            RestoreOwnerBits(made.get(), kFolderMode);
        }
    }
    return true;
}

TFileDescriptor CreatePrivateFile(const fs::path& path, int accessFlags)
{
    TFileDescriptor fd(
        ::open(path.c_str(), accessFlags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (fd.Valid()) {
        RestoreOwnerBits(fd.get(), kFileMode);
    }
    return fd;
}

bool ReplacePrivateFile(const fs::path& path, std::string_view bytes, std::error_code& ec)
{
    ec.clear();
    const fs::path folder = FolderOf(path);
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string temporary = TemporaryTemplate(folder);
        // mkostemp makes the file 0600 (less, if the umask takes owner bits; restored below),
        // close-on-exec as every descriptor here.
        TFileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
        if (!fd.Valid()) {
            ec = LastError();
            return false;
        }
        if (!LockFresh(fd.get(), temporary)) {
            continue;
        }
        RestoreOwnerBits(fd.get(), kFileMode);
        if (!WriteAll(fd.get(), bytes) || ::fsync(fd.get()) != 0
            || ::rename(temporary.c_str(), path.c_str()) != 0) {
            ec = LastError();
            ::unlink(temporary.c_str());
            return false;
        }
        SyncFolder(folder);
        return true;
    }
    ec = std::make_error_code(std::errc::resource_unavailable_try_again);
    return false;
}

void RemoveStaleTemporaries(const fs::path& folder)
{
    std::error_code ec;
    for (const auto& path : TemporariesIn(folder)) {
        const TFileDescriptor fd(
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.Valid()) {
            if (errno == ELOOP) {
                fs::remove(path, ec); // a link under a temporary name is no one's work
            }
            continue;
        }
        // Its writer is gone when its lock is free. The lock is held while it is removed, so a
        // writer that just made a temporary of this name sees it vanish and makes another.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && SameFile(fd.get(), path)) {
            fs::remove_all(path, ec);
        }
    }
}

TPrivateTempFolder::TPrivateTempFolder(const fs::path& parent, std::error_code& ec)
{
    ec.clear();
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string temporary = TemporaryTemplate(parent);
        if (::mkdtemp(temporary.data()) == nullptr) {
            ec = LastError();
            return;
        }
        TFileDescriptor fd(
            ::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.Valid() || !LockFresh(fd.get(), temporary)) {
            continue;
        }
        RestoreOwnerBits(fd.get(), kFolderMode);
        m_path = temporary;
        m_lock = std::move(fd);
        return;
    }
    ec = std::make_error_code(std::errc::resource_unavailable_try_again);
}

TPrivateTempFolder::~TPrivateTempFolder()
{
    if (!m_committed && !m_path.empty()) {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
}

bool TPrivateTempFolder::WriteFile(
    std::string_view name, std::string_view bytes, std::error_code& ec)
{
    ec.clear();
    const std::string file(name);
    const TFileDescriptor fd(::openat(m_lock.get(), file.c_str(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd.Valid()) {
        ec = LastError();
        return false;
    }
    RestoreOwnerBits(fd.get(), kFileMode);
    if (!WriteAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
        ec = LastError();
        return false;
    }
    return true;
}

bool TPrivateTempFolder::Commit(const fs::path& target, std::error_code& ec)
{
    ec.clear();
    ::fsync(m_lock.get());
    int result = ::renameat2(AT_FDCWD, m_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace rename: a target folder made in the moment between
        // this check and the rename, if empty, would be replaced.
        if (fs::exists(target, ec)) {
            errno = EEXIST;
        } else {
            result = ::rename(m_path.c_str(), target.c_str());
        }
    }
    if (result != 0) {
        ec = errno == EEXIST || errno == ENOTEMPTY ? std::make_error_code(std::errc::file_exists)
                                                   : LastError();
        return false;
    }
    m_committed = true;
    SyncFolder(FolderOf(target));
    return true;
}

} // namespace quillor
