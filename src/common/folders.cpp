#include "common/folders.h"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace quillor {

namespace {

std::mutex g_mutex;
std::filesystem::path g_executableDir;
std::filesystem::path g_executablePath;

std::filesystem::path homeDir()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return std::filesystem::temp_directory_path();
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
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("quillor") : path;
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
    return executablePath().filename().string();
}

std::filesystem::path localAppDataDir()
{
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        return xdg;
    }
    return homeDir() / ".local" / "share";
}

std::filesystem::path userDataDir()
{
    return localAppDataDir() / "Zarvel" / "Quillor";
}

std::filesystem::path runtimeDir()
{
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR");
        xdg != nullptr && *xdg == '/' && ::access(xdg, W_OK) == 0) {
        return xdg;
    }
    return std::filesystem::temp_directory_path();
}

} // namespace quillor
