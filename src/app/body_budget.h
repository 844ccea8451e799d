#pragma once
// The memory that the bodies of requests in flight may take together. A few clients announcing or
// holding large bodies could otherwise take all the machine has; beyond the budget a request gets
// 503 and may be tried again once others have ended.

#include <atomic>
#include <cstdint>

namespace quillor {

class TBodyBudget {
public:
    // limit: bytes; 0 for no limit.
    explicit TBodyBudget(std::uint64_t limit)
        : m_limit(limit)
    {
    }
    TBodyBudget(const TBodyBudget&) = delete;
    TBodyBudget& operator=(const TBodyBudget&) = delete;

    // False, taking nothing, when the bytes would go beyond the budget.
    bool Take(std::uint64_t bytes);
    void Give(std::uint64_t bytes) { m_used.fetch_sub(bytes); }
    std::uint64_t Used() const { return m_used.load(); }

private:
    const std::uint64_t m_limit;
    std::atomic<std::uint64_t> m_used {0};
};

// What one request holds of the budget; given back when the lease is released or destroyed.
class TBodyLease {
public:
    TBodyLease() = default;
    explicit TBodyLease(TBodyBudget& budget)
        : m_budget(&budget)
    {
    }
    ~TBodyLease() { Release(); }
    TBodyLease(TBodyLease&& other) noexcept;
    TBodyLease& operator=(TBodyLease&& other) noexcept;

    // Holds at least this many bytes, taking what is missing; false when the budget cannot give it
    // (what is held already stays held).
    bool Cover(std::uint64_t bytes);
    void Release();
    std::uint64_t Held() const { return m_held; }

private:
    TBodyBudget* m_budget = nullptr;
    std::uint64_t m_held = 0;
};

// A quarter of the machine's memory, within bounds that leave a small machine room for one large
// signature and do not let a large one give the agent all it has.
std::uint64_t DefaultBodyMemory();

} // namespace quillor
