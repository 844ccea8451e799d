#include "pathloader/protect.h"

#include "common/folders.h"

#include <mutex>

namespace fs = std::filesystem;

namespace quillor {

namespace {

std::mutex g_mutex;
fs::path g_keyPath;

} // namespace

// Windows keeps the key itself (data protection), so there only callers and tests read this.
fs::path ProtectKeyPath()
{
    std::lock_guard lock(g_mutex);
    return g_keyPath.empty() ? UserDataDir() / "proxy.key" : g_keyPath;
}

void SetProtectKeyPath(fs::path path)
{
    std::lock_guard lock(g_mutex);
    g_keyPath = std::move(path);
}

} // namespace quillor
