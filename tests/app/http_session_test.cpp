// One connection as the page sees it: the checks before the envelope, bodies however they are
// framed, the limits, answers in order, and work that waits or fails without holding up anyone.

#include "server_fixture.h"

#include "app/origin_gate.h"
#include "app/request_guard.h"

#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

using namespace quillor;
using namespace quillor::test;
namespace http = boost::beast::http;

namespace {

class HttpSession : public TServerFixture { };

} // namespace

TEST_F(HttpSession, ForeignHostIsRefusedBeforeTheHandler)
{
    StartServer();
    const struct {
        std::string Request;
        unsigned Status;
    } cases[] = {
        {Post("/GETCERTS", "127.0.0.1:" + std::to_string(PlainPort())), 200},
        {Post("/GETCERTS", "localhost"), 200},
        {Post("/GETCERTS", "rebound.example:" + std::to_string(PlainPort())), 403},
        {Post("/GETCERTS", ""), 200}, // no Host at all: an HTTP/1.0 client, never a browser
        {Post("/GETCERTS", "127.0.0.1", "Host: evil.example\r\n"), 403}, // two Host headers
        {"OPTIONS /GETCERTS HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
    };
    int expectedHandled = 0;
    for (const auto& c : cases) {
        TRawClient client(PlainPort());
        client.Send(c.Request);
        const auto response = client.Response();
        EXPECT_EQ(response.result_int(), c.Status) << c.Request;
        if (c.Status == 403) {
            EXPECT_TRUE(response.body().empty());
            EXPECT_EQ(response.count("access-control-allow-origin"), 0u);
        } else {
            ++expectedHandled;
        }
    }
    EXPECT_EQ(m_handled, expectedHandled);
    std::lock_guard lock(m_refusalsMutex);
    ASSERT_EQ(m_refusals.size(), 3u);
    EXPECT_NE(m_refusals[0].find("rebound.example"), std::string::npos);
}

TEST_F(HttpSession, ListedOriginsAreEchoedOthersRefusedLocalProgramsServed)
{
    m_options.Origins = std::make_shared<TOriginGate>(
        ParseOriginList("https://trade.example"), std::filesystem::path(), TOriginGate::TAsk());
    StartServer();
    for (const std::string origin : {"https://trade.example", "HTTPS://Trade.Example"}) {
        TRawClient client(PlainPort());
        client.Send(Post("/X", "127.0.0.1", "Origin: " + origin + "\r\n"));
        const auto response = client.Response();
        EXPECT_EQ(response.result_int(), 200);
        // The page's own origin, never "*"; caches learn that the answer depends on it.
        EXPECT_EQ(HeaderOf(response, http::field::access_control_allow_origin), origin);
        EXPECT_EQ(response.count(http::field::access_control_allow_origin), 1u);
        EXPECT_EQ(HeaderOf(response, http::field::vary), "Origin");
        EXPECT_EQ(HeaderOf(response, http::field::access_control_allow_methods), "post, options");
    }
    {
        // No Origin: a local program, not a page.
        TRawClient client(PlainPort());
        client.Send(Post("/X", "127.0.0.1"));
        EXPECT_EQ(client.Response().result_int(), 200);
    }
    for (const std::string& extra :
        {std::string("Origin: https://evil.example\r\n"), std::string("Origin: null\r\n"),
            std::string("Origin: https://trade.example\r\nOrigin: https://evil.example\r\n")}) {
        TRawClient client(PlainPort());
        client.Send(Post("/X", "127.0.0.1", extra));
        const auto response = client.Response();
        EXPECT_EQ(response.result_int(), 403) << extra;
        EXPECT_TRUE(response.body().empty());
        EXPECT_EQ(response.count(http::field::access_control_allow_origin), 0u);
    }
    EXPECT_EQ(m_handled, 3);
}

TEST_F(HttpSession, OriginsWithoutAGateAreRefusedTheStarAdmitsEvery)
{
    StartServer();
    {
        TRawClient client(PlainPort());
        client.Send(Post("/X", "127.0.0.1", "Origin: https://any.example\r\n"));
        EXPECT_EQ(client.Response().result_int(), 403);
    }
    m_server->Stop();
    m_options.Origins = std::make_shared<TOriginGate>(
        ParseOriginList("*"), std::filesystem::path(), TOriginGate::TAsk());
    StartServer();
    TRawClient client(PlainPort());
    client.Send(Post("/X", "127.0.0.1", "Origin: https://any.example\r\n"));
    const auto response = client.Response();
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(HeaderOf(response, http::field::access_control_allow_origin), "*");
}

// The Host and Origin checks used to run once the whole body had arrived: a refused page could
// still send (and have stored) a body of any size, after a 100 Continue.
TEST_F(HttpSession, RefusedOnTheHeaderBeforeContinueAndBeforeTheBody)
{
    m_options.Origins = std::make_shared<TOriginGate>(
        ParseOriginList("https://trade.example"), std::filesystem::path(), TOriginGate::TAsk());
    StartServer();
    const std::string head
        = "POST /X HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "Content-Length: 1073741824\r\n";
    for (const std::string& extra : {
             std::string(
                 "Host: 127.0.0.1\r\nOrigin: https://evil.example\r\nExpect: 100-continue\r\n"),
             std::string("Host: 127.0.0.1\r\nOrigin: https://evil.example\r\n"),
             std::string("Host: rebound.example\r\nOrigin: https://trade.example\r\nExpect: "
                         "100-continue\r\n"),
         }) {
        TRawClient client(PlainPort());
        client.Send(head + extra + "\r\n"); // the header only: no body byte is ever sent
        const auto response = client.Response(); // a 100 Continue would be read here instead
        EXPECT_EQ(response.result_int(), 403) << extra;
        EXPECT_TRUE(client.ClosedByPeer()) << extra;
    }
    EXPECT_EQ(m_handled, 0);
}

namespace {

// The person, answering when the test says so.
struct TTestPerson {
    std::mutex Mutex;
    std::vector<std::string> Asked;
    std::vector<TOriginGate::TAnswer> Answers;
    TOriginGate::TAsk Ask()
    {
        return [this](const std::string& origin, TOriginGate::TAnswer answer) {
            std::lock_guard lock(Mutex);
            Asked.push_back(origin);
            Answers.push_back(std::move(answer));
        };
    }
    void Answer(std::size_t index, std::optional<bool> allowed)
    {
        TOriginGate::TAnswer answer;
        {
            std::lock_guard lock(Mutex);
            answer = Answers.at(index);
        }
        answer(allowed);
    }
};

void WaitUntil(const std::function<bool()>& condition)
{
    for (int i = 0; i < 3000 && !condition(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(condition());
}

} // namespace

TEST_F(HttpSession, UnknownOriginWaitsForOneQuestionThenContinues)
{
    TTestPerson person;
    auto gate = std::make_shared<TOriginGate>(
        std::vector<std::string>(), std::filesystem::path(), person.Ask());
    m_options.Origins = gate;
    StartServer();
    const std::string body = "STRING=signed";
    const std::string head
        = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://shop.example\r\n"
          "Expect: 100-continue\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "Content-Length: "
        + std::to_string(body.size()) + "\r\n\r\n";
    std::vector<std::unique_ptr<TRawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<TRawClient>(PlainPort()));
        clients.back()->Send(head);
    }
    WaitUntil([&] { return gate->Waiting() == 3; });
    {
        std::lock_guard lock(person.Mutex);
        EXPECT_EQ(person.Asked, std::vector<std::string> {"https://shop.example"});
    }
    EXPECT_EQ(m_handled, 0);
    person.Answer(0, true); // from another thread than the loops, like the main thread's
    for (auto& client : clients) {
        EXPECT_EQ(client->Response().result_int(), 100); // only now
        client->Send(body);
        const auto response = client->Response();
        EXPECT_EQ(response.result_int(), 200);
        EXPECT_EQ(response.body(), body);
        EXPECT_EQ(
            HeaderOf(response, http::field::access_control_allow_origin), "https://shop.example");
    }
    // Remembered: the next request is not held.
    TRawClient again(PlainPort());
    again.Send(Post("/echo", "127.0.0.1", "Origin: https://shop.example\r\n"));
    EXPECT_EQ(again.Response().result_int(), 200);

    // Denied: 403, and the body is never asked for.
    TRawClient denied(PlainPort());
    denied.Send(std::string(head).replace(head.find("shop"), 4, "evil"));
    WaitUntil([&] { return gate->Waiting() == 1; });
    person.Answer(1, false);
    EXPECT_EQ(denied.Response().result_int(), 403);
    std::lock_guard lock(person.Mutex);
    EXPECT_EQ(person.Asked.size(), 2u);
}

TEST_F(HttpSession, StoppingAnswersARequestStillWaitingForThePerson)
{
    TTestPerson person;
    auto gate = std::make_shared<TOriginGate>(
        std::vector<std::string>(), std::filesystem::path(), person.Ask());
    m_options.Origins = gate;
    StartServer();
    TRawClient held(PlainPort());
    held.Send(Post("/echo", "127.0.0.1", "Origin: https://shop.example\r\n"));
    WaitUntil([&] { return gate->Waiting() == 1; });
    std::thread stopper([&] { m_server->Stop(); });
    EXPECT_EQ(held.Response().result_int(), 503);
    stopper.join();
    EXPECT_EQ(m_handled, 0);
    person.Answer(0, true); // too late: nobody is left to hear it
}

TEST_F(HttpSession, OversizedBodyGets413WithoutBeingRead)
{
    m_options.BodyLimit = 1024;
    StartServer();
    TRawClient client(PlainPort());
    // Only the header is sent: the answer must come without waiting for the announced body.
    client.Send("POST /X HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                "application/x-www-form-urlencoded\r\nContent-Length: 1073741824\r\n\r\n");
    const auto response = client.Response();
    EXPECT_EQ(response.result_int(), 413);
    EXPECT_TRUE(response.body().empty());
    EXPECT_EQ(m_handled, 0);

    TRawClient fits(PlainPort());
    fits.Send(Post("/X", "127.0.0.1", {}, std::string(1000, 'a')));
    EXPECT_EQ(fits.Response().result_int(), 200);
}

// A length the machine could never give used to be reserved as soon as the header arrived: the
// allocation threw on a loop thread and ended the process.
TEST_F(HttpSession, AnnouncedLengthTakesNoMemoryBeforeTheBytesCome)
{
    m_options.BodyLimit = 1ull << 50;
    StartServer();
    TRawClient huge(PlainPort());
    huge.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
              "application/x-www-form-urlencoded\r\nContent-Length: 35184372088832\r\n\r\n"
              "STRING=abc");
    // The server goes on serving meanwhile.
    TRawClient other(PlainPort());
    other.Send(Post("/echo", "127.0.0.1", {}, "STRING=x"));
    EXPECT_EQ(other.Response().body(), "STRING=x");
}

TEST_F(HttpSession, BodiesArriveWholeHoweverTheyAreFramedOrCut)
{
    StartServer();
    // Larger than one read of the listener, with every byte value that a form body can hold.
    std::string large(600 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(0x20 + i % 95);
    }
    TRawClient client(PlainPort()); // one keep-alive connection for all of them
    const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\n";
    for (const std::string& body : {std::string("STRING=x"), large, std::string()}) {
        // Content-Length, sent in three pieces that cut the head and the body anywhere.
        const std::string whole
            = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        client.Send(whole.substr(0, 20));
        client.Send(whole.substr(20, whole.size() / 2));
        client.Send(whole.substr(20 + whole.size() / 2));
        EXPECT_EQ(client.Response().body(), body);

        // Chunked: no length is known before the last chunk.
        std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += 70000) {
            const std::string piece = body.substr(at, 70000);
            std::ostringstream size;
            size << std::hex << piece.size();
            chunked += size.str() + "\r\n" + piece + "\r\n";
        }
        chunked += "0\r\n\r\n";
        client.Send(chunked);
        EXPECT_EQ(client.Response().body(), body);
    }
}

TEST_F(HttpSession, RequestsOfOneConnectionAreAnsweredInOrder)
{
    StartServer();
    TRawClient client(PlainPort());
    // Sent at once: work, an answer of the loop, work, a refusal of the listener's own.
    client.Send(Post("/first", "127.0.0.1") + Post("/quick", "127.0.0.1")
        + Post("/third", "127.0.0.1") + "OPTIONS /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        + Post("/fifth", "127.0.0.1"));
    EXPECT_EQ(client.Response().body(), "ok /first");
    EXPECT_EQ(client.Response().body(), "quick");
    EXPECT_EQ(client.Response().body(), "ok /third");
    const auto refused = client.Response();
    EXPECT_EQ(refused.result_int(), 200);
    EXPECT_TRUE(refused.body().empty());
    EXPECT_EQ(client.Response().body(), "ok /fifth");
}

TEST_F(HttpSession, WorkThatFailsGets500AndTheConnectionGoesOn)
{
    StartServer();
    TRawClient client(PlainPort());
    client.Send(Post("/throw", "127.0.0.1"));
    const auto failed = client.Response();
    EXPECT_EQ(failed.result_int(), 500);
    EXPECT_TRUE(failed.body().empty());
    client.Send(Post("/after", "127.0.0.1"));
    EXPECT_EQ(client.Response().body(), "ok /after");
}

TEST_F(HttpSession, BlockedWorkDoesNotHoldUpOtherConnections)
{
    StartServer();
    const int blockers = 6;
    std::vector<std::unique_ptr<TRawClient>> clients;
    for (int i = 0; i < blockers; ++i) {
        clients.push_back(std::make_unique<TRawClient>(PlainPort()));
        clients.back()->Send(Post("/block", "127.0.0.1"));
    }
    ASSERT_TRUE(WaitBlocked(blockers));
    TRawClient other(PlainPort());
    other.Send(Post("/free", "127.0.0.1"));
    EXPECT_EQ(other.Response().body(), "ok /free");
    // The blocked connections were kept open and get their answers once released.
    Release();
    for (auto& client : clients) {
        EXPECT_EQ(client->Response().body(), "ok /block");
    }
}

// Every worker waits (a lock held for minutes, a card reader that never answers): what the loop
// answers itself still comes at once, and work queued meanwhile is done, in order, once workers
// free up.
TEST_F(HttpSession, WithEveryWorkerBlockedTheLoopStillAnswers)
{
    m_options.MaxWorkers = 2;
    m_options.BodyLimit = 1024;
    StartServer();
    TRawClient first(PlainPort());
    TRawClient second(PlainPort());
    first.Send(Post("/block", "127.0.0.1"));
    second.Send(Post("/block", "127.0.0.1"));
    ASSERT_TRUE(WaitBlocked(2));
    TRawClient queued(PlainPort());
    queued.Send(Post("/queued", "127.0.0.1"));

    TRawClient quick(PlainPort());
    quick.Send(Post("/quick", "127.0.0.1"));
    EXPECT_EQ(quick.Response().body(), "quick");
    quick.Send("OPTIONS /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(quick.Response().result_int(), 200);
    quick.Send(Post("/x", "evil.example"));
    EXPECT_EQ(quick.Response().result_int(), 403);
    TRawClient large(PlainPort());
    large.Send(Post("/x", "127.0.0.1", {}, std::string(2000, 'a')));
    EXPECT_EQ(large.Response().result_int(), 413);

    Release();
    EXPECT_EQ(first.Response().body(), "ok /block");
    EXPECT_EQ(second.Response().body(), "ok /block");
    EXPECT_EQ(queued.Response().body(), "ok /queued");
}

TEST_F(HttpSession, StalledClientIsDropped)
{
    m_options.ReadTimeout = std::chrono::seconds(1);
    m_options.IdleTimeout = std::chrono::seconds(1);
    StartServer();
    TRawClient partial(PlainPort());
    partial.Send("POST /X HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(partial.ClosedByPeer());
    TRawClient silent(PlainPort());
    EXPECT_TRUE(silent.ClosedByPeer());
    EXPECT_EQ(m_handled, 0);
}

// A transfer coding other than plain "chunked" used to be read as an empty body (the parser only
// knows chunked): the request then ran with no parameters while the body's bytes were taken as
// the next request. Each is refused before any body byte is read.
TEST_F(HttpSession, OnlyPlainChunkedTransferCodingIsAccepted)
{
    StartServer();
    const struct {
        std::string Fields;
        unsigned Status;
    } cases[] = {
        {"Transfer-Encoding: chunked\r\n", 200},
        {"Transfer-Encoding: Chunked \r\n", 200}, // coding names are case-insensitive
        {"Transfer-Encoding: xchunked\r\n", 501},
        {"Transfer-Encoding: gzip\r\n", 501},
        {"Transfer-Encoding: identity\r\n", 501},
        {"Transfer-Encoding: gzip, chunked\r\n", 501},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
        {"Transfer-Encoding: chunked, identity\r\n", 400}, // chunked not last: no length at all
        {"Transfer-Encoding: chunked, chunked\r\n", 400},
        {"Transfer-Encoding: chunked,\r\n", 400},
        {"Transfer-Encoding: \r\n", 400},
        {"Transfer-Encoding: ch@nked\r\n", 400},
        {"Transfer-Encoding: xchunked\r\nContent-Length: 17\r\n", 501},
    };
    int served = 0;
    for (const auto& c : cases) {
        TRawClient client(PlainPort());
        client.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                    "application/x-www-form-urlencoded\r\n"
            + c.Fields + "\r\n8\r\nSTRING=x\r\n0\r\n\r\n");
        const auto response = client.Response();
        EXPECT_EQ(response.result_int(), c.Status) << c.Fields;
        if (c.Status == 200) {
            EXPECT_EQ(response.body(), "STRING=x") << c.Fields;
            ++served;
        } else {
            EXPECT_FALSE(response.keep_alive()) << c.Fields;
        }
    }
    EXPECT_EQ(m_handled, served);
}

// A header sent a byte at a time, or a body trickled, used to hold its connection for as long as
// the client liked: each read gave the body its full time again. Both are cut off now, and others
// are served meanwhile.
TEST_F(HttpSession, TricklingClientsAreCutOffWhileOthersAreServed)
{
    m_options.HeaderTimeout = std::chrono::milliseconds(300);
    m_options.MinBodyRate = 1000;
    m_options.BodyRateGrace = std::chrono::milliseconds(300);
    StartServer();
    const auto trickle = [&](const std::string& head, const std::string& each) {
        TRawClient client(PlainPort());
        client.Send(head);
        // Far longer than either limit, far shorter than the read and idle time-outs.
        for (int i = 0; i < 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            try {
                client.Send(each);
            } catch (const boost::system::system_error&) {
                return true; // closed by the server
            }
        }
        return client.ClosedByPeerAlready();
    };
    bool headerCut = false;
    bool bodyCut = false;
    std::thread header([&] { headerCut = trickle("POST /x HTTP/1.1\r\n", "X"); });
    std::thread body([&] {
        bodyCut = trickle("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                          "application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\n",
            "0123456789");
    });
    TRawClient normal(PlainPort());
    normal.Send(Post("/echo", "127.0.0.1"));
    EXPECT_EQ(normal.Response().body(), "STRING=x");
    header.join();
    body.join();
    EXPECT_TRUE(headerCut);
    EXPECT_TRUE(bodyCut);
    EXPECT_EQ(m_handled, 1);
}

// Bodies in flight used to take whatever their clients announced or sent (three held bodies of
// 1 GiB kept 3.2 GB resident). Beyond the budget a request now gets 503, announced or chunked,
// while what fits is served; the memory comes back when a request ends.
TEST_F(HttpSession, BodiesBeyondTheMemoryBudgetGet503)
{
    constexpr std::size_t kBudget = 1024 * 1024;
    constexpr std::size_t kLeft = 10000;
    m_options.BodyMemory = kBudget;
    StartServer();
    const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\n";
    const std::string held = "STRING=" + std::string(kBudget - kLeft - 7, 'h');
    TRawClient holder(PlainPort());
    holder.Send(head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(held.size())
        + "\r\n\r\n");
    ASSERT_EQ(holder.Response().result_int(), 100); // counted by now

    const std::string large = "STRING=" + std::string(2 * kLeft, 'x');
    {
        TRawClient announced(PlainPort());
        announced.Send(head + "Content-Length: " + std::to_string(large.size()) + "\r\n\r\n");
        const auto response = announced.Response();
        EXPECT_EQ(response.result_int(), 503);
        EXPECT_FALSE(response.keep_alive());
    }
    {
        std::ostringstream size;
        size << std::hex << large.size();
        TRawClient chunked(PlainPort());
        chunked.Send(head + "Transfer-Encoding: chunked\r\n\r\n" + size.str() + "\r\n" + large);
        EXPECT_EQ(chunked.Response().result_int(), 503);
    }
    TRawClient small(PlainPort());
    small.Send(Post("/echo", "127.0.0.1"));
    EXPECT_EQ(small.Response().body(), "STRING=x");

    holder.Send(held);
    EXPECT_EQ(holder.Response().body(), held);
    // Its memory is back: the large body fits now, on the same connection too.
    holder.Send(Post("/echo", "127.0.0.1", {}, large));
    EXPECT_EQ(holder.Response().body(), large);
    EXPECT_EQ(m_handled, 3);
}
