#pragma once
// Test helpers for file permissions: a umask set for one scope, and a path's permission bits.

#include <filesystem>
#include <sys/stat.h>

namespace quillor::test {

class TScopedUmask {
public:
    explicit TScopedUmask(mode_t mask)
        : m_old(::umask(mask))
    {
    }
    ~TScopedUmask() { ::umask(m_old); }
    TScopedUmask(const TScopedUmask&) = delete;
    TScopedUmask& operator=(const TScopedUmask&) = delete;

private:
    mode_t m_old;
};

// The permission bits (with set-id and sticky bits) of the path itself, not of a link's target;
// 0xFFFF when it does not exist.
inline unsigned ModeOf(const std::filesystem::path& path)
{
    struct stat status { };
    if (::lstat(path.c_str(), &status) != 0) {
        return 0xFFFF;
    }
    return status.st_mode & 07777;
}

} // namespace quillor::test
