#include "common/user_folders.h"

#include "common/folders.h"
#include "common/shell_folders_windows.h"

#include <string>

namespace quillor {

std::filesystem::path UserHomeDir()
{
    auto folder = KnownFolder(FOLDERID_Profile);
    return folder.empty() ? std::filesystem::temp_directory_path() : folder;
}

std::filesystem::path UserConfigDir()
{
    // Settings roam with the profile; logs and state stay on the machine (LocalAppData).
    auto folder = KnownFolder(FOLDERID_RoamingAppData);
    return (folder.empty() ? LocalAppDataDir() : folder) / "Zarvel" / "Quillor";
}

std::filesystem::path UserStateDir()
{
    return UserDataDir();
}

bool ExecutableDirWritable()
{
    // The read-only attribute says nothing about the folder's ACL: try to create a file there.
    const auto probe
        = ExecutableDir() / (".~quillor-probe-" + std::to_string(GetCurrentProcessId()));
    const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(file);
    return true;
}

std::filesystem::path DailyLogFolder()
{
    return (ExecutableDirWritable() ? ExecutableDir() : UserStateDir()) / "Logs";
}

} // namespace quillor
