#pragma once
// A test suite that shares one card-reader simulator (started once for the suite, which saves a
// Python start per test), set back to its default behaviour before each test.

#include "support/idcard_sim.h"

#include <gtest/gtest.h>
#include <memory>

namespace quillor::idcardtest {

class TIdCardSimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { m_sim = std::make_unique<TIdCardSimulator>(); }
    static void TearDownTestSuite() { m_sim.reset(); }
    void SetUp() override
    {
        m_sim->Configure("{}");
        m_sim->reset();
    }

    static inline std::unique_ptr<TIdCardSimulator> m_sim;
};

} // namespace quillor::idcardtest
