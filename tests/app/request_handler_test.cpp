// The envelope as the listener calls it: what Start answers on the loop thread, what it hands back
// as work, and the daily gate when the program closes meanwhile.

#include "app/request_handler.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace quillor;

namespace {

class TCountingChecks final : public IUpdateChecks {
public:
    int CheckProgramUpdate(const std::string&) override
    {
        ++App;
        return 0;
    }
    void CheckSecurityPackage(const std::string&) override { ++Ssl; }
    std::atomic<int> App {0};
    std::atomic<int> Ssl {0};
};

THttpRequest Request(const std::string& method, const std::string& document)
{
    THttpRequest request;
    request.Method = method;
    request.Document = document;
    return request;
}

} // namespace

TEST(RequestHandler, StartAnswersWhatNeedsNoWaitingAndHandsBackTheRest)
{
    TCountingChecks checks;
    TRequestEnvironment environment;
    environment.CheckUpdate = false;
    environment.UpdateChecks = &checks;
    environment.Clock = [] { return 45640.5; };
    TRequestHandler handler(environment);

    // The gate is due: even an unknown command waits for it, on a worker.
    THttpResponse first;
    THttpWork work = handler.Start(Request("POST", "/NOSUCH"), first);
    ASSERT_TRUE(work);
    EXPECT_EQ(checks.Ssl, 0);
    work(first);
    EXPECT_EQ(first.Status, 404u);
    EXPECT_EQ(checks.Ssl, 1);

    // The gate is passed for today: unknown commands and other methods are answered at once.
    const struct {
        const char* Method;
        const char* Document;
        unsigned Status;
        bool Work;
    } cases[] = {
        {"POST", "/NOSUCH", 404, false},
        {"GET", "/GETCERTS", 500, false},
        {"POST", "/getcerts", 200, true},
    };
    for (const auto& c : cases) {
        THttpResponse response;
        const THttpWork rest = handler.Start(Request(c.Method, c.Document), response);
        EXPECT_EQ(static_cast<bool>(rest), c.Work) << c.Method << " " << c.Document;
        if (!c.Work) {
            EXPECT_EQ(response.Status, c.Status) << c.Method << " " << c.Document;
            EXPECT_EQ(response.Headers.size(), 6u); // content type, encoding, access control
        }
    }
    EXPECT_EQ(checks.Ssl, 1);
    EXPECT_EQ(checks.App, 0);
}

// A request that was waiting for the gate's lock while the program began to close used to run the
// checks (and their dialogs) anyway, after the main loop had ended.
TEST(RequestHandler, AGateReachedWhileTheProgramClosesStartsNoCheck)
{
    std::atomic<bool> canClose {false};
    TCountingChecks checks;
    TRequestEnvironment environment;
    environment.CanClose = &canClose;
    environment.UpdateChecks = &checks;
    environment.Clock = [] { return 45640.5; };
    TRequestHandler handler(environment);
    THttpResponse response;
    THttpWork work = handler.Start(Request("POST", "/GETCERTS"), response);
    ASSERT_TRUE(work);
    canClose = true; // "Закрыть" while the request waited for the lock
    work(response);
    EXPECT_EQ(checks.App, 0);
    EXPECT_EQ(checks.Ssl, 0);
    EXPECT_EQ(response.Status, 200u);
    EXPECT_TRUE(response.Body.empty());
}
