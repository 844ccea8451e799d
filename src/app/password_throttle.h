#pragma once
// Wrong passwords and PINs slow further attempts on the same key: after n wrong passwords in a row
// an attempt on that key waits until DelayAfter(n) has passed since the last one (1, 2, 4 ... 60
// seconds); a success forgets the count. Other keys and commands are not delayed.
//
// The wait happens before the engine lock (csCrypto) is taken, so no one else waits with it. Only
// one request per key waits at a time; another attempt on that key while one waits is refused at
// once, so that a burst of guesses does not hold a thread each. The keys a request may name are
// the user's own (the identifier must be in the container list), so the waiters are bounded by
// the number of keys. Counts live in memory only: a restart starts afresh.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quillor {

// Time as the throttle sees it; tests put a clock of their own in.
class IThrottleClock {
public:
    using TPoint = std::chrono::steady_clock::time_point;
    virtual ~IThrottleClock() = default;
    virtual TPoint Now() = 0;
    // Waits on the condition (lock held on entry and return) until the deadline or a notification.
    virtual void WaitUntil(
        std::unique_lock<std::mutex>& lock, std::condition_variable& condition, TPoint deadline)
        = 0;
};

// What happens to one attempt, for the log.
struct TAttemptReport {
    // The attempt waits this long for its turn (called before the wait, holding no lock).
    std::function<void(std::chrono::milliseconds wait)> Waiting;
    // The attempt failed with a wrong password: failures in a row, and the next attempt's delay.
    std::function<void(unsigned failures, std::chrono::milliseconds delay)> WrongPassword;
    // The attempt has its turn and goes for the engine lock.
    std::function<void()> Admitted;
};

class TPasswordThrottle {
public:
    TPasswordThrottle(); // the steady clock
    explicit TPasswordThrottle(std::shared_ptr<IThrottleClock> clock);
    TPasswordThrottle(const TPasswordThrottle&) = delete;
    TPasswordThrottle& operator=(const TPasswordThrottle&) = delete;

    static std::chrono::seconds DelayAfter(unsigned failures);

    // Waits for the key's turn, runs the attempt under engineLock and counts its outcome; the
    // attempt's failure passes on. Throws std::runtime_error (Russian message) when another request
    // already waits for this key, or when the process stops while waiting.
    void Run(const std::string& key, std::mutex& engineLock, const std::function<void()>& attempt,
        const std::function<bool(const std::exception&)>& isWrongPassword,
        const TAttemptReport& report);

    // Wakes every waiting request; they give up. Later attempts are refused.
    void Stop();

private:
    struct TKeyState {
        unsigned Failures = 0;
        IThrottleClock::TPoint NotBefore {};
        std::uint64_t Generation = 0; // changes with every failure
        bool Waiting = false;
    };

    // Waits (if need be) until the key's turn; the generation the attempt was admitted under.
    std::uint64_t Admit(const std::string& key, const TAttemptReport& report);
    std::uint64_t GenerationOf(const std::string& key) const; // under m_mutex

    std::shared_ptr<IThrottleClock> m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_wakeUp;
    std::map<std::string, TKeyState> m_keys; // keys with failures
    std::uint64_t m_nextGeneration = 1;
    bool m_stopped = false;
};

} // namespace quillor
