/*
 * Holds an flock for as long as the descriptor in State stays open, so destroying the object
 * releases it; the file itself remains.
 */
#include "common/file_lock.h"

#include "common/filedescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace quillor {

struct TExclusiveFileLock::State {
    TFileDescriptor Fd;
};

TExclusiveFileLock::TExclusiveFileLock(const std::filesystem::path& path, std::error_code& ec)
    : m_state(std::make_unique<State>())
{
    ec.clear();
    // Close-on-exec matters for the lock too: a started program inheriting the descriptor would
    // keep it held.
    m_state->Fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!m_state->Fd.Valid()) {
        ec = std::error_code(errno, std::generic_category());
        return;
    }
    while (::flock(m_state->Fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            // Saved before reset, whose close may change errno.
            ec = std::error_code(errno, std::generic_category());
            m_state->Fd.reset();
            return;
        }
    }
}

TExclusiveFileLock::~TExclusiveFileLock() = default;

} // namespace quillor
