// Which pages may use the keys: the operator's list, the person's remembered answers, one question
// per origin however many requests wait for it, and the file the answers live in.

#include "app/origin_gate.h"
#include "app/request_guard.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace quillor;

namespace {

// A person who is asked and answers when the test says so.
struct TPerson {
    std::vector<std::string> Asked;
    std::vector<TOriginGate::TAnswer> Pending;
    TOriginGate::TAsk Ask()
    {
        return [this](const std::string& origin, TOriginGate::TAnswer answer) {
            Asked.push_back(origin);
            Pending.push_back(std::move(answer));
        };
    }
};

struct TOutcome {
    std::optional<TOriginDecision> Now;
    std::vector<TOriginDecision> Later;
};

TOutcome DecideOn(TOriginGate& gate, const std::string& origin)
{
    auto outcome = std::make_shared<TOutcome>();
    outcome->Now
        = gate.Decide(origin, [outcome](TOriginDecision d) { outcome->Later.push_back(d); });
    return *outcome;
}

class OriginGate : public ::testing::Test {
protected:
    std::filesystem::path m_dir = std::filesystem::temp_directory_path()
        / ("quillor-origins-" + std::to_string(::getpid()));
    std::filesystem::path m_file = m_dir / "Zarvel" / "origins.txt";
    void TearDown() override { std::filesystem::remove_all(m_dir); }
};

} // namespace

TEST_F(OriginGate, DecisionsWithoutAQuestion)
{
    const auto listed = ParseOriginList("https://trade.example, http://127.0.0.1:8000/");
    TPerson person;
    TOriginGate desktop(listed, {}, person.Ask());
    TOriginGate headless(listed, {}, {});
    TOriginGate any(ParseOriginList("*"), {}, {});
    const struct {
        TOriginGate* Gate;
        std::string Origin;
        std::optional<TOriginDecision> Expected; // nullopt: the person is asked
    } cases[] = {
        {&desktop, "https://trade.example", TOriginDecision::odAllow},
        {&desktop, "HTTPS://Trade.Example", TOriginDecision::odAllow},
        {&desktop, "http://127.0.0.1:8000", TOriginDecision::odAllow},
        {&headless, "https://trade.example", TOriginDecision::odAllow},
        {&headless, "https://shop.example", TOriginDecision::odDeny},
        {&headless, "http://trade.example", TOriginDecision::odDeny},
        {&any, "https://shop.example", TOriginDecision::odAllow},
        {&any, "null", TOriginDecision::odAllow},
        // Never put to the person: opaque origins, duplicates (empty), odd bytes.
        {&desktop, "null", TOriginDecision::odDeny},
        {&desktop, "", TOriginDecision::odDeny},
        {&desktop, "https://a.example\"><b>", TOriginDecision::odDeny},
        {&desktop, "https://", TOriginDecision::odDeny},
        {&desktop, "https://shop.example", std::nullopt},
    };
    for (const auto& c : cases) {
        const TOutcome outcome = DecideOn(*c.Gate, c.Origin);
        EXPECT_EQ(outcome.Now, c.Expected) << c.Origin;
    }
    EXPECT_EQ(person.Asked, std::vector<std::string> {"https://shop.example"});
    EXPECT_FALSE(headless.AnyOrigin());
    EXPECT_TRUE(any.AnyOrigin());
}

TEST_F(OriginGate, OneQuestionPerOriginAndEveryWaiterGetsTheAnswer)
{
    TPerson person;
    TOriginGate gate({}, {}, person.Ask());
    std::vector<TOriginDecision> shop;
    std::vector<TOriginDecision> other;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(
            gate.Decide("https://shop.example", [&](TOriginDecision d) { shop.push_back(d); }));
    }
    EXPECT_FALSE(
        gate.Decide("https://Other.example", [&](TOriginDecision d) { other.push_back(d); }));
    ASSERT_EQ(
        person.Asked, (std::vector<std::string> {"https://shop.example", "https://other.example"}));
    EXPECT_EQ(gate.Waiting(), 4u);
    EXPECT_TRUE(shop.empty());

    person.Pending[0](true);
    person.Pending[1](false);
    EXPECT_EQ(shop, std::vector<TOriginDecision>(3, TOriginDecision::odAllow));
    EXPECT_EQ(other, std::vector<TOriginDecision> {TOriginDecision::odDeny});
    EXPECT_EQ(gate.Waiting(), 0u);
    // Remembered: no second question either way.
    EXPECT_EQ(DecideOn(gate, "https://shop.example").Now, TOriginDecision::odAllow);
    EXPECT_EQ(DecideOn(gate, "https://other.example").Now, TOriginDecision::odDeny);
    EXPECT_EQ(person.Asked.size(), 2u);

    // No answer to be had (the program ends): the waiters learn it, nothing is remembered.
    std::vector<TOriginDecision> late;
    EXPECT_FALSE(
        gate.Decide("https://late.example", [&](TOriginDecision d) { late.push_back(d); }));
    person.Pending[2](std::nullopt);
    EXPECT_EQ(late, std::vector<TOriginDecision> {TOriginDecision::odUnavailable});
    EXPECT_FALSE(DecideOn(gate, "https://late.example").Now);
    EXPECT_EQ(person.Asked.size(), 4u);
}

TEST_F(OriginGate, AnswersOutliveTheRunInAUserOnlyFileAndCanBeForgotten)
{
    {
        TPerson person;
        TOriginGate gate({}, m_file, person.Ask());
        DecideOn(gate, "https://shop.example");
        DecideOn(gate, "https://bad.example");
        person.Pending[0](true);
        person.Pending[1](false);
        EXPECT_EQ(gate.StoreError(), "");
    }
    struct stat info { };
    ASSERT_EQ(::stat(m_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(m_file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);

    TPerson person;
    TOriginGate gate({}, m_file, person.Ask());
    EXPECT_EQ(DecideOn(gate, "https://shop.example").Now, TOriginDecision::odAllow);
    EXPECT_EQ(DecideOn(gate, "https://bad.example").Now, TOriginDecision::odDeny);
    EXPECT_TRUE(person.Asked.empty());
    EXPECT_EQ(gate.Remembered().size(), 2u);

    gate.Forget();
    EXPECT_FALSE(DecideOn(gate, "https://shop.example").Now);
    TOriginGate again({}, m_file, {});
    EXPECT_TRUE(again.Remembered().empty());
}

TEST_F(OriginGate, ABrokenFileIsReportedAndTheAnswerStillHolds)
{
    std::filesystem::create_directories(m_file); // a folder where the file should be
    TPerson person;
    TOriginGate gate({}, m_file, person.Ask());
    std::vector<TOriginDecision> got;
    gate.Decide("https://shop.example", [&](TOriginDecision d) { got.push_back(d); });
    person.Pending[0](true);
    EXPECT_EQ(got, std::vector<TOriginDecision> {TOriginDecision::odAllow});
    EXPECT_NE(gate.StoreError().find("не удалось записать"), std::string::npos);
    EXPECT_EQ(DecideOn(gate, "https://shop.example").Now, TOriginDecision::odAllow);
}
