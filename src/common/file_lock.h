#pragma once
// An exclusive lock on a file of the user's (made 0600 / owner-only if missing), waited for and
// held until the object ends: one maker at a time for files that several programs may make.

#include <filesystem>
#include <memory>
#include <system_error>

namespace quillor {

class TExclusiveFileLock {
public:
    // Waits for the lock; ec set (and nothing held) when the file cannot be opened or locked.
    TExclusiveFileLock(const std::filesystem::path& path, std::error_code& ec);
    ~TExclusiveFileLock();
    TExclusiveFileLock(const TExclusiveFileLock&) = delete;
    TExclusiveFileLock& operator=(const TExclusiveFileLock&) = delete;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace quillor
