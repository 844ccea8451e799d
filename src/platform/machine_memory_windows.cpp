#include "platform/machine_memory.h"

#include <windows.h>

namespace quillor::platform {

std::uint64_t PhysicalMemory()
{
    MEMORYSTATUSEX status {};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

} // namespace quillor::platform
