#include "common/folders.h"

#include "common/private_files.h"
#include "common/program_file.h"
#include "common/shell_folders_windows.h"
#include "common/user_folders.h"

#include <mutex>
#include <string>

namespace quillor {

std::filesystem::path RunningProgramFile()
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n
            = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return "quillor.exe";
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        buffer.resize(buffer.size() * 2); // cut short: try again with more room
    }
}

std::string ExecutableName()
{
    // The module name without ".exe", as the per-user folders and messages name the program.
    return ExecutablePath().stem().string();
}

std::filesystem::path LocalAppDataDir()
{
    auto folder = KnownFolder(FOLDERID_LocalAppData);
    return folder.empty() ? std::filesystem::temp_directory_path() : folder;
}

std::filesystem::path UserDataDir()
{
    return LocalAppDataDir() / "Zarvel" / "Quillor";
}

std::filesystem::path RuntimeDir()
{
    // The local profile folder is the user's alone; the guard itself is a named mutex, this
    // folder is for what else wants a private place for the session.
    std::error_code ec;
    const auto folder = UserStateDir();
    return CreatePrivateFolders(folder, ec) ? folder : std::filesystem::path();
}

} // namespace quillor
