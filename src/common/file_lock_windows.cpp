/*
 * Locks the file through a handle kept in State, whose destructor closes it.
 */
#include "common/file_lock.h"

#include "common/shell_folders_windows.h"

namespace quillor {

struct TExclusiveFileLock::State {
    HANDLE File = INVALID_HANDLE_VALUE;
    ~State()
    {
        if (File != INVALID_HANDLE_VALUE) {
            CloseHandle(File); // ends the lock too
        }
    }
};

TExclusiveFileLock::TExclusiveFileLock(const std::filesystem::path& path, std::error_code& ec)
    : m_state(std::make_unique<State>())
{
    ec.clear();
    TOwnerOnlySecurity security;
    // Sharing lets other programs open the file as well, so that they wait in LockFileEx instead
    // of failing here.
    m_state->File = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, security.Attributes(), OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (m_state->File == INVALID_HANDLE_VALUE) {
        ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
        return;
    }
    OVERLAPPED whole {};
    // The zeroed OVERLAPPED starts the range at byte 0. Without LOCKFILE_FAIL_IMMEDIATELY the call
    // waits.
    if (!LockFileEx(m_state->File, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
        CloseHandle(m_state->File);
        // Keeps ~State from closing the handle a second time.
        m_state->File = INVALID_HANDLE_VALUE;
    }
}

TExclusiveFileLock::~TExclusiveFileLock() = default;

} // namespace quillor
