#include "common/folders.h"

#include "common/program_file.h"
#include "common/user_folders.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillor {

std::filesystem::path RunningProgramFile()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("quillor") : path;
}

std::string ExecutableName()
{
    return ExecutablePath().filename().string();
}

std::filesystem::path LocalAppDataDir()
{
    return XdgBaseDir("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

std::filesystem::path UserDataDir()
{
    return LocalAppDataDir() / "Zarvel" / "Quillor";
}

namespace {

// A folder of ours that nobody else can write into: owned by us, no write right for group or
// others.
bool IsPrivateFolder(const std::filesystem::path& path)
{
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Creates the folder and those above it that are missing, each readable by us only; tightens the
// last one when we own it. Empty when it belongs to somebody else or cannot be made.
std::filesystem::path MakePrivateFolder(const std::filesystem::path& path)
{
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return {};
        }
    }
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return {};
    }
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        return {};
    }
    return path;
}

} // namespace

std::filesystem::path RuntimeDir()
{
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR");
        xdg != nullptr && *xdg == '/' && IsPrivateFolder(xdg)) {
        return xdg;
    }
    // Never the shared temporary folder: another user could take our names there first.
    return MakePrivateFolder(UserStateDir());
}

} // namespace quillor
