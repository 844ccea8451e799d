#include "app/password_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

using namespace quillor;
using namespace std::chrono_literals;

namespace {

struct EWrongPassword : std::runtime_error {
    EWrongPassword()
        : std::runtime_error("Неверный PIN-код.")
    {
    }
};

bool IsWrong(const std::exception& e)
{
    return dynamic_cast<const EWrongPassword*>(&e) != nullptr;
}

// Time stands still until someone waits: a wait moves it to its deadline at once.
class TFakeClock final : public IThrottleClock {
public:
    TPoint Now() override { return m_now; }
    void WaitUntil(
        std::unique_lock<std::mutex>&, std::condition_variable&, TPoint deadline) override
    {
        m_now = std::max(m_now, deadline);
    }
    void Advance(std::chrono::milliseconds by) { m_now += by; }

private:
    TPoint m_now {};
};

struct TOutcome {
    bool Ok = false;
    std::string Error;
    std::vector<std::chrono::milliseconds> Waits; // what the attempt waited for, as reported
    std::vector<std::pair<unsigned, std::chrono::milliseconds>> Failures;
};

class ThrottleTest : public ::testing::Test {
protected:
    std::shared_ptr<TFakeClock> m_clock = std::make_shared<TFakeClock>();
    TPasswordThrottle m_throttle {m_clock};
    std::mutex m_engineLock; // csCrypto in the agent

    // One attempt on the key; `run` is what the engine would do under the lock.
    TOutcome Try(
        const std::string& key, bool rightPassword, std::function<void(TOutcome&)> duringWait = {})
    {
        TOutcome outcome;
        TAttemptReport report;
        report.Waiting = [&](std::chrono::milliseconds wait) {
            outcome.Waits.push_back(wait);
            if (duringWait) {
                duringWait(outcome);
            }
        };
        report.WrongPassword = [&](unsigned count, std::chrono::milliseconds delay) {
            outcome.Failures.emplace_back(count, delay);
        };
        try {
            m_throttle.Run(
                key, m_engineLock,
                [&] {
                    if (!rightPassword) {
                        throw EWrongPassword();
                    }
                },
                IsWrong, report);
            outcome.Ok = true;
        } catch (const std::exception& e) {
            outcome.Error = e.what();
        }
        return outcome;
    }
};

TEST(ThrottleDelays, DoubleFromOneSecondUpToAMinute)
{
    const std::vector<std::chrono::seconds> expected {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    for (unsigned i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(TPasswordThrottle::DelayAfter(i + 1), expected[i]) << i + 1;
    }
    EXPECT_EQ(TPasswordThrottle::DelayAfter(1000), 60s);
}

TEST_F(ThrottleTest, EachWrongPasswordMakesTheNextAttemptOnThatKeyWaitLonger)
{
    EXPECT_TRUE(Try("A", false).Waits.empty()); // the first attempt never waits
    for (unsigned n = 1; n <= 7; ++n) {
        const auto outcome = Try("A", false);
        EXPECT_EQ(outcome.Error, "Неверный PIN-код.");
        ASSERT_EQ(outcome.Waits.size(), 1u) << n;
        EXPECT_EQ(outcome.Waits[0], TPasswordThrottle::DelayAfter(n)) << n;
        ASSERT_EQ(outcome.Failures.size(), 1u);
        EXPECT_EQ(outcome.Failures[0].first, n + 1);
        EXPECT_EQ(outcome.Failures[0].second, TPasswordThrottle::DelayAfter(n + 1));
    }
    // Time already gone counts: a minute later nothing is left to wait.
    m_clock->Advance(60s);
    EXPECT_TRUE(Try("A", true).Waits.empty());
    // A success forgets the failures.
    EXPECT_EQ(Try("A", false).Failures.front(), std::make_pair(1u, std::chrono::milliseconds(1s)));
    const auto partly = Try("A", true, {});
    EXPECT_EQ(partly.Waits, std::vector<std::chrono::milliseconds> {1s});
    EXPECT_TRUE(partly.Ok);
}

TEST_F(ThrottleTest, OtherKeysAndOtherFailuresAreNotDelayed)
{
    Try("A", false);
    Try("A", false);
    // While A waits its turn the engine lock is free, another key is served, and a second
    // attempt on A does not queue behind the first: it is refused at once.
    const auto waiting = Try("A", true, [&](TOutcome&) {
        EXPECT_TRUE(m_engineLock.try_lock());
        m_engineLock.unlock();
        const auto other = Try("B", false);
        EXPECT_TRUE(other.Waits.empty());
        const auto second = Try("A", true);
        EXPECT_FALSE(second.Ok);
        EXPECT_TRUE(second.Waits.empty());
        EXPECT_NE(second.Error.find("уже ожидает"), std::string::npos) << second.Error;
    });
    EXPECT_TRUE(waiting.Ok);
    EXPECT_EQ(waiting.Waits.size(), 1u);

    // A failure that is not a wrong password counts for nothing.
    try {
        m_throttle.Run(
            "C", m_engineLock, [] { throw std::runtime_error("CryptoService down"); }, IsWrong, {});
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(Try("C", true).Waits.empty());
}

TEST_F(ThrottleTest, AnAttemptLetInBeforeAFailureWaitsForItsTurnAgain)
{
    // The attempt is let in while the key has no failure and then waits for the engine lock;
    // meanwhile another request fails on the key. Holding the lock at last, the attempt must not
    // try before the delay that failure set.
    std::promise<void> admitted;
    std::atomic<int> admissions {0};
    TOutcome late;
    TAttemptReport report;
    report.Admitted = [&] {
        if (admissions++ == 0) {
            admitted.set_value();
        }
    };
    report.Waiting = [&](std::chrono::milliseconds wait) { late.Waits.push_back(wait); };
    std::unique_lock hold(m_engineLock);
    std::thread attempt([&] {
        m_throttle.Run(
            "A", m_engineLock, [] {}, IsWrong, report);
        late.Ok = true;
    });
    admitted.get_future().wait();
    std::mutex otherLock; // the failing request is served while the test holds csCrypto
    {
        TAttemptReport none;
        EXPECT_THROW(m_throttle.Run(
                         "A", otherLock, [] { throw EWrongPassword(); }, IsWrong, none),
            EWrongPassword);
    }
    hold.unlock();
    attempt.join();
    EXPECT_TRUE(late.Ok);
    EXPECT_EQ(late.Waits, std::vector<std::chrono::milliseconds> {1s});
    EXPECT_EQ(admissions.load(), 2);
}

TEST(ThrottleStop, AWaitingRequestGivesUpWhenTheProcessStops)
{
    TPasswordThrottle throttle; // the real clock
    std::mutex engineLock;
    EXPECT_THROW(
        throttle.Run("A", engineLock, [] { throw EWrongPassword(); }, IsWrong, {}), EWrongPassword);
    std::promise<void> waiting;
    TAttemptReport report;
    report.Waiting = [&](std::chrono::milliseconds) { waiting.set_value(); };
    auto attempt = std::async(std::launch::async, [&] {
        throttle.Run(
            "A", engineLock, [] {}, IsWrong, report);
    });
    waiting.get_future().wait();
    throttle.Stop();
    EXPECT_THROW(attempt.get(), std::runtime_error);
}

} // namespace
