#include "app/password_throttle.h"

#include <algorithm>
#include <stdexcept>

namespace quillor {

namespace {

constexpr std::chrono::seconds kLongestDelay {60};

class TSteadyClock final : public IThrottleClock {
public:
    TPoint Now() override { return std::chrono::steady_clock::now(); }
    void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
        TPoint deadline) override
    {
        condition.wait_until(lock, deadline);
    }
};

} // namespace

TPasswordThrottle::TPasswordThrottle()
    : TPasswordThrottle(std::make_shared<TSteadyClock>())
{
}

TPasswordThrottle::TPasswordThrottle(std::shared_ptr<IThrottleClock> clock)
    : m_clock(std::move(clock))
{
}

std::chrono::seconds TPasswordThrottle::DelayAfter(unsigned failures)
{
    if (failures == 0) {
        return std::chrono::seconds(0);
    }
    if (failures > 6) {
        return kLongestDelay;
    }
    return std::min(kLongestDelay, std::chrono::seconds(1u << (failures - 1)));
}

std::uint64_t TPasswordThrottle::GenerationOf(const std::string& key) const
{
    const auto it = m_keys.find(key);
    return it == m_keys.end() ? 0 : it->second.Generation;
}

std::uint64_t TPasswordThrottle::Admit(const std::string& key, const TAttemptReport& report)
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_stopped) {
            throw std::runtime_error("Программа завершает работу");
        }
        auto it = m_keys.find(key);
        const auto now = m_clock->Now();
        if (it == m_keys.end() || now >= it->second.NotBefore) {
            return GenerationOf(key);
        }
        if (it->second.Waiting) {
            throw std::runtime_error("Попытка с ключом \"" + key
                + "\" уже ожидает своей очереди после неверного пароля. Повторите позже");
        }
        // The state is looked up again after the wait: a success may have removed it meanwhile.
        it->second.Waiting = true;
        const auto deadline = it->second.NotBefore;
        const auto generation = it->second.Generation;
        lock.unlock();
        if (report.Waiting) {
            report.Waiting(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
        lock.lock();
        while (!m_stopped && m_clock->Now() < deadline) {
            m_clock->WaitUntil(lock, m_wakeUp, deadline);
        }
        it = m_keys.find(key);
        if (it != m_keys.end() && it->second.Generation == generation) {
            it->second.Waiting = false;
        }
    }
}

void TPasswordThrottle::Run(const std::string& key, std::mutex& engineLock,
    const std::function<void()>& attempt,
    const std::function<bool(const std::exception&)>& isWrongPassword, const TAttemptReport& report)
{
    for (;;) {
        const std::uint64_t generation = Admit(key, report);
        if (report.Admitted) {
            report.Admitted();
        }
        std::unique_lock engine(engineLock);
        {
            // A failure on the key while this attempt waited for the lock: its turn is gone.
            std::lock_guard lock(m_mutex);
            if (GenerationOf(key) != generation) {
                continue;
            }
        }
        try {
            attempt();
        } catch (const std::exception& e) {
            if (!isWrongPassword(e)) {
                throw;
            }
            unsigned failures = 0;
            std::chrono::seconds delay {};
            {
                std::lock_guard lock(m_mutex);
                auto& state = m_keys[key];
                failures = ++state.Failures;
                delay = DelayAfter(failures);
                state.NotBefore = m_clock->Now() + delay;
                state.Generation = m_nextGeneration++;
                state.Waiting = false; // a waiter of the old generation waits for a turn now gone
            }
            engine.unlock();
            if (report.WrongPassword) {
                report.WrongPassword(failures, delay);
            }
            throw;
        }
        std::lock_guard lock(m_mutex);
        m_keys.erase(key);
        return;
    }
}

void TPasswordThrottle::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_wakeUp.notify_all();
}

} // namespace quillor
