#include "app/body_budget.h"

#include "platform/machine_memory.h"

#include <algorithm>
#include <utility>

namespace quillor {

bool TBodyBudget::Take(std::uint64_t bytes)
{
    std::uint64_t used = m_used.load();
    do {
        if (m_limit != 0 && (bytes > m_limit || used > m_limit - bytes)) {
            return false;
        }
    } while (!m_used.compare_exchange_weak(used, used + bytes));
    return true;
}

TBodyLease::TBodyLease(TBodyLease&& other) noexcept
    : m_budget(std::exchange(other.m_budget, nullptr))
    , m_held(std::exchange(other.m_held, 0))
{
}

TBodyLease& TBodyLease::operator=(TBodyLease&& other) noexcept
{
    if (this != &other) {
        Release();
        m_budget = std::exchange(other.m_budget, nullptr);
        m_held = std::exchange(other.m_held, 0);
    }
    return *this;
}

bool TBodyLease::Cover(std::uint64_t bytes)
{
    if (m_budget == nullptr || bytes <= m_held) {
        return true;
    }
    if (!m_budget->Take(bytes - m_held)) {
        return false;
    }
    m_held = bytes;
    return true;
}

void TBodyLease::Release()
{
    if (m_budget != nullptr && m_held != 0) {
        m_budget->Give(m_held);
    }
    m_held = 0;
}

std::uint64_t DefaultBodyMemory()
{
    constexpr std::uint64_t kMiB = 1024 * 1024;
    constexpr std::uint64_t kLeast = 512 * kMiB;
    constexpr std::uint64_t kMost = 16 * 1024 * kMiB;
    const std::uint64_t physical = platform::PhysicalMemory();
    if (physical == 0) {
        return kLeast * 2; // not known
    }
    return std::clamp(physical / 4, kLeast, kMost);
}

} // namespace quillor
