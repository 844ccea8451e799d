#include "common/file_trust.h"

#include <iostream>
#include <mutex>
#include <set>

namespace quillor {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
std::function<void(const std::string&)> g_reporter; // under g_mutex
std::set<std::string> g_told; // under g_mutex

} // namespace

void SetUntrustedFileReporter(std::function<void(const std::string&)> reporter)
{
    std::lock_guard lock(g_mutex);
    g_reporter = std::move(reporter);
}

bool MayUseFile(const fs::path& path)
{
    const auto reason = UntrustedFileReason(path);
    if (!reason) {
        return true;
    }
    std::function<void(const std::string&)> reporter;
    {
        std::lock_guard lock(g_mutex);
        if (!g_told.insert(*reason).second) {
            return false;
        }
        reporter = g_reporter;
    }
    if (reporter) {
        reporter(*reason);
    } else {
        std::cerr << *reason + "\n" << std::flush;
    }
    return false;
}

IniFile ReadTrustedIni(const fs::path& path)
{
    return IniFile(MayUseFile(path) ? path : fs::path());
}

} // namespace quillor
