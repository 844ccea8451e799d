#pragma once
// How much memory the machine has.

#include <cstdint>

namespace quillor::platform {

// Bytes of physical memory; 0 when it cannot be told.
std::uint64_t PhysicalMemory();

} // namespace quillor::platform
