#include "common/folders.h"

#include "common/private_files.h"
#include "common/shell_folders_windows.h"
#include "common/user_folders.h"

#include <mutex>
#include <string>

namespace quillor {

namespace {

std::mutex g_mutex;
std::filesystem::path g_executableDir;
std::filesystem::path g_executablePath;

std::filesystem::path moduleFileName()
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

} // namespace

std::filesystem::path executablePath()
{
    {
        std::lock_guard lock(g_mutex);
        if (!g_executablePath.empty()) {
            return g_executablePath;
        }
    }
    return moduleFileName();
}

std::filesystem::path executableDir()
{
    {
        std::lock_guard lock(g_mutex);
        if (!g_executableDir.empty()) {
            return g_executableDir;
        }
    }
    return executablePath().parent_path();
}

void setExecutablePath(std::filesystem::path path)
{
    std::lock_guard lock(g_mutex);
    g_executablePath = std::move(path);
}

void setExecutableDir(std::filesystem::path dir)
{
    std::lock_guard lock(g_mutex);
    g_executableDir = std::filesystem::absolute(std::move(dir));
}

std::string executableName()
{
    // The module name without ".exe", as the per-user folders and messages name the program.
    return executablePath().stem().string();
}

std::filesystem::path localAppDataDir()
{
    auto folder = KnownFolder(FOLDERID_LocalAppData);
    return folder.empty() ? std::filesystem::temp_directory_path() : folder;
}

std::filesystem::path userDataDir()
{
    return localAppDataDir() / "Zarvel" / "Quillor";
}

std::filesystem::path runtimeDir()
{
    // The local profile folder is the user's alone; the guard itself is a named mutex, this
    // folder is for what else wants a private place for the session.
    std::error_code ec;
    const auto folder = UserStateDir();
    return CreatePrivateFolders(folder, ec) ? folder : std::filesystem::path();
}

} // namespace quillor
