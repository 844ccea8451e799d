#include "common/file_trust.h"

#include <sys/stat.h>
#include <unistd.h>

namespace quillor {

namespace fs = std::filesystem;

namespace {

bool OwnedByUserOrRoot(const struct stat& status)
{
    return status.st_uid == ::geteuid() || status.st_uid == 0;
}

std::string OtherOwner(const struct stat& status)
{
    return "принадлежит другому пользователю (uid " + std::to_string(status.st_uid) + ")";
}

} // namespace

std::optional<std::string> UntrustedFileReason(const fs::path& path)
{
    std::error_code ec;
    const fs::path shown = fs::absolute(path, ec).lexically_normal();
    const auto refusal = [&](const std::string& reason) {
        return "файл " + shown.string() + " не используется: " + reason;
    };
    const fs::path real = fs::canonical(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        return refusal("его не удалось проверить (" + ec.message() + ")");
    }
    struct stat status { };
    if (::stat(real.c_str(), &status) != 0) {
        return refusal("его не удалось проверить");
    }
    if (!S_ISREG(status.st_mode)) {
        return refusal("он не является обычным файлом");
    }
    if (!OwnedByUserOrRoot(status)) {
        return refusal("он " + OtherOwner(status));
    }
    if (status.st_mode & S_IWOTH) {
        return refusal("он доступен для записи другим пользователям");
    }
    if (status.st_mode & S_IWGRP) {
        return refusal("он доступен для записи группе");
    }
    // Whoever may rename a folder above it may put another file in its place.
    for (fs::path folder = real.parent_path();; folder = folder.parent_path()) {
        if (::stat(folder.c_str(), &status) != 0) {
            return refusal("папку " + folder.string() + " не удалось проверить");
        }
        if (!OwnedByUserOrRoot(status)) {
            return refusal("папка " + folder.string() + " " + OtherOwner(status));
        }
        if ((status.st_mode & S_ISVTX) == 0) {
            if (status.st_mode & S_IWOTH) {
                return refusal(
                    "папка " + folder.string() + " доступна для записи другим пользователям");
            }
            if (status.st_mode & S_IWGRP) {
                return refusal("папка " + folder.string() + " доступна для записи группе");
            }
        }
        if (folder == folder.parent_path()) {
            return std::nullopt;
        }
    }
}

} // namespace quillor
