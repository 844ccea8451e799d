/*
 * Judges a file or folder by its owner and mode bits from stat. The first objection found becomes
 * the reason, a failed stat is flagged as unreadable, and an empty finding means no objection.
 */
#include "common/file_trust.h"
#include "common/file_trust_platform.h"

#include <sys/stat.h>
#include <unistd.h>

namespace quillor {

namespace fs = std::filesystem;

namespace {

// The effective user counts, as it is the one whose rights apply when files are opened.
bool OwnedByUserOrRoot(const struct stat& status)
{
    return status.st_uid == ::geteuid() || status.st_uid == 0;
}

std::string OtherOwner(const struct stat& status)
{
    return "принадлежит другому пользователю (uid " + std::to_string(status.st_uid) + ")";
}

} // namespace

TTrustFinding CheckTrustedFile(const fs::path& real)
{
    struct stat status { };
    if (::stat(real.c_str(), &status) != 0) {
        return {std::nullopt, true};
    }
    if (!S_ISREG(status.st_mode)) {
        return {"не является обычным файлом"};
    }
    if (!OwnedByUserOrRoot(status)) {
        return {OtherOwner(status)};
    }
    // Others are tested before the group, so mode 0666 is reported as writable by others.
    if (status.st_mode & S_IWOTH) {
        return {"доступен для записи другим пользователям"};
    }
    if (status.st_mode & S_IWGRP) {
        return {"доступен для записи группе"};
    }
    return {};
}

// A sticky folder (such as /tmp) is safe however writable: no one else can rename or remove
// what is ours in it.
TTrustFinding CheckTrustedFolder(const fs::path& folder)
{
    struct stat status { };
    if (::stat(folder.c_str(), &status) != 0) {
        return {std::nullopt, true};
    }
    if (!OwnedByUserOrRoot(status)) {
        return {OtherOwner(status)};
    }
    // The sticky bit waives just the write checks, the owner having been tested already: a
    // root-owned folder with mode 1777 passes, with 0777 it is refused.
    if ((status.st_mode & S_ISVTX) == 0) {
        if (status.st_mode & S_IWOTH) {
            return {"доступна для записи другим пользователям"};
        }
        if (status.st_mode & S_IWGRP) {
            return {"доступна для записи группе"};
        }
    }
    return {};
}

} // namespace quillor
