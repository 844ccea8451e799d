// The single-instance guard is the named mutex "QuillorZarvel": once taken, a second start is told
// so, whether it asks through the guard or opens the mutex itself.

#include "common/instance_guard.h"

#include <gtest/gtest.h>

#include <windows.h>

using namespace quillor;

TEST(InstanceGuard, TheNamedMutexIsTakenOnceAndHeld)
{
    HANDLE before = OpenMutexW(SYNCHRONIZE, FALSE, L"QuillorZarvel");
    ASSERT_EQ(before, nullptr) << "another agent runs in this Wine prefix";
    EXPECT_TRUE(AcquireInstanceGuard());
    HANDLE seen = OpenMutexW(SYNCHRONIZE, FALSE, L"QuillorZarvel");
    EXPECT_NE(seen, nullptr);
    if (seen != nullptr) {
        CloseHandle(seen);
    }
    EXPECT_FALSE(AcquireInstanceGuard()); // the second instance ends
}
