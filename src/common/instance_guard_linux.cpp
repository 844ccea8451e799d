#include "common/instance_guard.h"

#include "common/folders.h"

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace quillor {

bool AcquireInstanceGuard()
{
    // A folder only this user can write: in a shared one another user could create and hold the
    // lock first and keep the agent from ever starting.
    const auto folder = RuntimeDir();
    const int fd = folder.empty()
        ? -1
        : ::open((folder / ("QuillorZarvel-" + std::to_string(::getuid()) + ".lock")).c_str(),
            O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // Without a lock file the guard cannot work; serving is better than refusing to start.
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true; // fd stays open: the lock lives as long as the process
}

} // namespace quillor
