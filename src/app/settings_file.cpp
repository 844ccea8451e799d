#include "app/settings_file.h"

#include "app/settings.h"
#include "common/user_folders.h"

namespace quillor {

std::filesystem::path SettingsFilePath()
{
    const std::filesystem::path local = SettingsFileName();
    std::error_code ec;
    if (std::filesystem::exists(local, ec)) {
        return local;
    }
    return UserConfigDir() / kUserSettingsFile;
}

} // namespace quillor
