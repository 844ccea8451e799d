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

struct Outcome {
    bool ok = false;
    std::string error;
    std::vector<std::chrono::milliseconds> waits; // what the attempt waited for, as reported
    std::vector<std::pair<unsigned, std::chrono::milliseconds>> failures;
};

class ThrottleTest : public ::testing::Test {
protected:
    std::shared_ptr<TFakeClock> clock = std::make_shared<TFakeClock>();
    TPasswordThrottle throttle {clock};
    std::mutex engineLock; // csCrypto in the agent

    // One attempt on the key; `run` is what the engine would do under the lock.
    Outcome Try(
        const std::string& key, bool rightPassword, std::function<void(Outcome&)> duringWait = {})
    {
        Outcome outcome;
        TAttemptReport report;
        report.Waiting = [&](std::chrono::milliseconds wait) {
            outcome.waits.push_back(wait);
            if (duringWait) {
                duringWait(outcome);
            }
        };
        report.WrongPassword = [&](unsigned count, std::chrono::milliseconds delay) {
            outcome.failures.emplace_back(count, delay);
        };
        try {
            throttle.Run(
                key, engineLock,
                [&] {
                    if (!rightPassword) {
                        throw EWrongPassword();
                    }
                },
                IsWrong, report);
            outcome.ok = true;
        } catch (const std::exception& e) {
            outcome.error = e.what();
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
    EXPECT_TRUE(Try("A", false).waits.empty()); // the first attempt never waits
    for (unsigned n = 1; n <= 7; ++n) {
        const auto outcome = Try("A", false);
        EXPECT_EQ(outcome.error, "Неверный PIN-код.");
        ASSERT_EQ(outcome.waits.size(), 1u) << n;
        EXPECT_EQ(outcome.waits[0], TPasswordThrottle::DelayAfter(n)) << n;
        ASSERT_EQ(outcome.failures.size(), 1u);
        EXPECT_EQ(outcome.failures[0].first, n + 1);
        EXPECT_EQ(outcome.failures[0].second, TPasswordThrottle::DelayAfter(n + 1));
    }
    // Time already gone counts: a minute later nothing is left to wait.
    clock->Advance(60s);
    EXPECT_TRUE(Try("A", true).waits.empty());
    // A success forgets the failures.
    EXPECT_EQ(Try("A", false).failures.front(), std::make_pair(1u, std::chrono::milliseconds(1s)));
    const auto partly = Try("A", true, {});
    EXPECT_EQ(partly.waits, std::vector<std::chrono::milliseconds> {1s});
    EXPECT_TRUE(partly.ok);
}

TEST_F(ThrottleTest, OtherKeysAndOtherFailuresAreNotDelayed)
{
    Try("A", false);
    Try("A", false);
    // While A waits its turn the engine lock is free, another key is served, and a second
    // attempt on A does not queue behind the first: it is refused at once.
    const auto waiting = Try("A", true, [&](Outcome&) {
        EXPECT_TRUE(engineLock.try_lock());
        engineLock.unlock();
        const auto other = Try("B", false);
        EXPECT_TRUE(other.waits.empty());
        const auto second = Try("A", true);
        EXPECT_FALSE(second.ok);
        EXPECT_TRUE(second.waits.empty());
        EXPECT_NE(second.error.find("уже ожидает"), std::string::npos) << second.error;
    });
    EXPECT_TRUE(waiting.ok);
    EXPECT_EQ(waiting.waits.size(), 1u);

    // A failure that is not a wrong password counts for nothing.
    try {
        throttle.Run(
            "C", engineLock, [] { throw std::runtime_error("CryptoService down"); }, IsWrong, {});
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(Try("C", true).waits.empty());
}

TEST_F(ThrottleTest, AnAttemptLetInBeforeAFailureWaitsForItsTurnAgain)
{
    // The attempt is let in while the key has no failure and then waits for the engine lock;
    // meanwhile another request fails on the key. Holding the lock at last, the attempt must not
    // try before the delay that failure set.
    std::promise<void> admitted;
    std::atomic<int> admissions {0};
    Outcome late;
    TAttemptReport report;
    report.Admitted = [&] {
        if (admissions++ == 0) {
            admitted.set_value();
        }
    };
    report.Waiting = [&](std::chrono::milliseconds wait) { late.waits.push_back(wait); };
    std::unique_lock hold(engineLock);
    std::thread attempt([&] {
        throttle.Run(
            "A", engineLock, [] {}, IsWrong, report);
        late.ok = true;
    });
    admitted.get_future().wait();
    std::mutex otherLock; // the failing request is served while the test holds csCrypto
    {
        TAttemptReport none;
        EXPECT_THROW(throttle.Run(
                         "A", otherLock, [] { throw EWrongPassword(); }, IsWrong, none),
            EWrongPassword);
    }
    hold.unlock();
    attempt.join();
    EXPECT_TRUE(late.ok);
    EXPECT_EQ(late.waits, std::vector<std::chrono::milliseconds> {1s});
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
