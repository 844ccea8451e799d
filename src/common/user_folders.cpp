/*
 * Works out the user's home, settings, state and log folders from the environment, the account
 * database and the executable's folder. Paths are computed anew on each call, and none of the
 * folders is created here.
 */
#include "common/user_folders.h"

#include "common/folders.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillor {

namespace {

std::filesystem::path HomeFolder()
{
    // An empty HOME counts as unset. The account's entry comes next, and the temporary folder is
    // the last resort.
    if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') {
        return value;
    }
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        // getpwuid's result lives in storage the library reuses; the returned path holds its own
        // copy.
        return pw->pw_dir;
    }
    return std::filesystem::temp_directory_path();
}

// An XDG variable counts only with an absolute path, as the base directory rules say.
std::filesystem::path XdgFolder(const char* variable, const std::filesystem::path& fallback)
{
    // The test for '/' also turns down an empty value.
    if (const char* value = std::getenv(variable); value != nullptr && *value == '/') {
        return value;
    }
    return HomeFolder() / fallback;
}

} // namespace

std::filesystem::path UserHomeDir()
{
    return HomeFolder();
}

std::filesystem::path XdgBaseDir(const char* variable, const std::filesystem::path& underHome)
{
    return XdgFolder(variable, underHome);
}

std::filesystem::path UserConfigDir()
{
    return XdgFolder("XDG_CONFIG_HOME", ".config") / "Zarvel" / "Quillor";
}

std::filesystem::path UserStateDir()
{
    return XdgFolder("XDG_STATE_HOME", std::filesystem::path(".local") / "state") / "Zarvel"
        / "Quillor";
}

bool ExecutableDirWritable()
{
    // access checks with the real user ID, and a missing folder also gives false.
    return ::access(ExecutableDir().c_str(), W_OK) == 0;
}

std::filesystem::path DailyLogFolder()
{
    return (ExecutableDirWritable() ? ExecutableDir() : UserStateDir()) / "Logs";
}

} // namespace quillor
