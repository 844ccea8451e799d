#include "common/instance_guard.h"

#include <windows.h>

namespace quillor {

bool AcquireInstanceGuard()
{
    // The mutex lives in the session's namespace: one agent per logged-on user.
    constexpr const wchar_t* kName = L"QuillorZarvel";
    if (HANDLE existing = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName); existing != nullptr) {
        CloseHandle(existing);
        return false;
    }
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kName);
    if (mutex == nullptr) {
        // Without the mutex the guard cannot work; serving is better than refusing to start.
        return true;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex); // another instance made it in between
        return false;
    }
    return true; // the handle stays open: the guard lives as long as the process
}

} // namespace quillor
