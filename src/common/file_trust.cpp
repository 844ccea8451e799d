/*
 * Decides whether a file may be used by checking its resolved path and then its folders up to the
 * root, stopping at the first objection. MayUseFile turns that reason into a yes or no and reports
 * it once, and ReadTrustedIni builds on that answer. The reporter and the set of reasons already
 * told are shared by the process under one mutex.
 */
#include "common/file_trust.h"
#include "common/file_trust_platform.h"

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

std::optional<std::string> UntrustedFileReason(const fs::path& path)
{
    std::error_code ec;
    // Messages name the path as the caller knows it, while the checks below follow links to the
    // real one.
    const fs::path shown = fs::absolute(path, ec).lexically_normal();
    const auto refusal = [&](const std::string& reason) {
        return "файл " + shown.string() + " не используется: " + reason;
    };
    const fs::path real = fs::canonical(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) {
            return std::nullopt;
        }
        return refusal("его не удалось проверить (" + ec.message() + ")");
    }
    const TTrustFinding file = CheckTrustedFile(real);
    if (file.Reason) {
        return refusal("он " + *file.Reason);
    }
    if (file.Unreadable) {
        return refusal("его не удалось проверить");
    }
    // Whoever may rename a folder above it may put another file in its place.
    for (fs::path folder = real.parent_path();; folder = folder.parent_path()) {
        const TTrustFinding found = CheckTrustedFolder(folder);
        if (found.Reason) {
            return refusal("папка " + folder.string() + " " + *found.Reason);
        }
        if (found.Unreadable) {
            return refusal("папку " + folder.string() + " не удалось проверить");
        }
        // The root is its own parent, which ends the walk after the root has been checked too.
        if (folder == folder.parent_path()) {
            return std::nullopt;
        }
    }
}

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
        // The full sentence is the key, so the same file is reported again if the reason changes.
        if (!g_told.insert(*reason).second) {
            return false;
        }
        reporter = g_reporter;
    }
    // Called on a copy after the lock is released, so a reporter may itself use these functions
    // without a deadlock.
    if (reporter) {
        reporter(*reason);
    } else {
        std::cerr << *reason + "\n" << std::flush;
    }
    return false;
}

TIniFile ReadTrustedIni(const fs::path& path)
{
    return TIniFile(MayUseFile(path) ? path : fs::path());
}

} // namespace quillor
