// The executable's file and folder with their process-wide overrides; the same on every platform,
// only the running program's file comes from the platform.
#include "common/folders.h"
#include "common/program_file.h"

#include <mutex>

namespace quillor {

namespace {

std::mutex g_mutex;
std::filesystem::path g_executableDir;
std::filesystem::path g_executablePath;

} // namespace

std::filesystem::path ExecutablePath()
{
    {
        std::lock_guard lock(g_mutex);
        if (!g_executablePath.empty()) {
            return g_executablePath;
        }
    }
    return RunningProgramFile();
}

std::filesystem::path ExecutableDir()
{
    {
        std::lock_guard lock(g_mutex);
        if (!g_executableDir.empty()) {
            return g_executableDir;
        }
    }
    return ExecutablePath().parent_path();
}

void SetExecutablePath(std::filesystem::path path)
{
    std::lock_guard lock(g_mutex);
    g_executablePath = std::move(path);
}

void SetExecutableDir(std::filesystem::path dir)
{
    std::lock_guard lock(g_mutex);
    g_executableDir = std::filesystem::absolute(std::move(dir));
}

} // namespace quillor
