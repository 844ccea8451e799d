#include "common/large_buffer.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quillor {

namespace {

constexpr std::size_t kHugePage = std::size_t { 2 } << 20;

void adviseHugePages([[maybe_unused]] char* data, [[maybe_unused]] std::size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only whole pages inside the buffer: the hint must not reach a neighbour's memory.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin) {
        // A hint: where huge pages are off or scarce, the buffer simply stays on small pages.
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#endif
}

} // namespace

void reserveLarge(std::string& text, std::size_t size)
{
    if (size <= text.capacity()) {
        return;
    }
    text.reserve(size);
    if (size >= kHugePage) {
        adviseHugePages(text.data(), text.capacity());
    }
}

} // namespace quillor
