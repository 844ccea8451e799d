// Stopping the listener: requests in flight get their answers within the grace time; work that
// never ends is abandoned at the deadline instead of keeping the process alive.

#include "server_fixture.h"

#include <future>
#include <thread>

using namespace quillor;
using namespace quillor::test;

namespace {

class ServerStop : public TServerFixture { };

} // namespace

TEST_F(ServerStop, WorkInFlightIsAnsweredBeforeTheServerStops)
{
    StartServer();
    TRawClient idle(PlainPort());
    idle.Send(Post("/warm", "127.0.0.1"));
    EXPECT_EQ(idle.Response().body(), "ok /warm");
    TRawClient busy(PlainPort());
    busy.Send(Post("/block", "127.0.0.1"));
    ASSERT_TRUE(WaitBlocked(1));
    auto stopped = std::async(std::launch::async, [this] { return m_server->Stop(); });
    EXPECT_TRUE(idle.ClosedByPeer()); // the idle connection closes at once
    Release();
    const auto answer = busy.Response();
    EXPECT_EQ(answer.body(), "ok /block");
    EXPECT_FALSE(answer.keep_alive());
    EXPECT_TRUE(stopped.get());
    EXPECT_FALSE(m_server->Active());
}

// A card reader that never answers held the process for minutes after SIGTERM. Stop returns at
// its deadline whatever the work does, and the connection is closed.
TEST_F(ServerStop, WorkThatNeverEndsIsAbandonedAtTheDeadline)
{
    m_options.StopGrace = std::chrono::milliseconds(200);
    StartServer();
    TRawClient busy(PlainPort());
    busy.Send(Post("/block", "127.0.0.1"));
    ASSERT_TRUE(WaitBlocked(1));
    // A client trickling a body holds its connection too.
    TRawClient trickle(PlainPort());
    trickle.Send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nab");
    auto stopped = std::async(std::launch::async, [this] { return m_server->Stop(); });
    // Without a deadline Stop waits for the work for ever; the test would not end.
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(stopped.get()); // work was abandoned
    EXPECT_TRUE(busy.ClosedByPeer());
    EXPECT_TRUE(trickle.ClosedByPeer());
    // The abandoned work ends later on its own thread, without anything left to answer.
    Release();
    EXPECT_TRUE(WaitDone(1));
}
