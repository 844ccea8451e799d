// The listening ports: loopback only, the connection limit, descriptors given back and never
// inherited, failures to bind or to accept.

#include "server_fixture.h"

#include "app/peer_gate.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

using namespace quillor;
using namespace quillor::test;

namespace {

class Listener : public TServerFixture { };

std::size_t OpenDescriptors()
{
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
            std::filesystem::directory_iterator {}));
}

// What the process's descriptors are, one per line (for a failure's message).
std::string DescriptorTargets()
{
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        text += entry.path().filename().string() + " -> "
            + std::filesystem::read_symlink(entry.path(), ec).string() + "\n";
    }
    return text;
}

std::size_t OpenSockets()
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0) {
            ++count;
        }
    }
    return count;
}

// Below this number every descriptor is taken: a limit there leaves none to be had.
rlim_t LowestFreeDescriptor()
{
    const int probe = ::dup(0);
    ::close(probe);
    return static_cast<rlim_t>(probe);
}

} // namespace

TEST_F(Listener, ListensOnLoopbackOnly)
{
    StartServer();
    // Every listening socket of this process on our ports, from the kernel's own tables.
    int found = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            const unsigned port = std::stoul(local.substr(colon + 1), nullptr, 16);
            if (state != "0A" || (port != m_options.Ports[0] && port != m_options.Ports[1])) {
                continue;
            }
            ++found;
            EXPECT_EQ(local.substr(0, colon), "0100007F") << table << ": " << line;
        }
    }
    EXPECT_EQ(found, 2);
}

TEST_F(Listener, ConnectionsBeyondTheLimitWaitWhileNoneIsIdle)
{
    m_options.MaxConnections = 2;
    StartServer();
    TRawClient first(PlainPort());
    TRawClient second(PlainPort());
    first.Send(Post("/block", "127.0.0.1"));
    second.Send(Post("/block", "127.0.0.1"));
    ASSERT_TRUE(WaitBlocked(2));

    // The third connection is queued by the kernel, not served, while both others are busy.
    TRawClient third(PlainPort());
    third.Send(Post("/c", "127.0.0.1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_handled, 2);

    // Once they have their answers, an idle one makes room and the waiting one is served.
    Release();
    EXPECT_EQ(first.Response().body(), "ok /block");
    EXPECT_EQ(second.Response().body(), "ok /block");
    EXPECT_EQ(third.Response().body(), "ok /c");
}

// Idle keep-alive connections (a browser's, or a flood of silent ones) used to fill the limit and
// make every new request wait until one of them timed out.
TEST_F(Listener, AtTheLimitTheLongestIdleConnectionMakesRoom)
{
    m_options.MaxConnections = 3;
    StartServer();
    std::vector<std::unique_ptr<TRawClient>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<TRawClient>(PlainPort()));
        idle.back()->Send(Post("/a" + std::to_string(i), "127.0.0.1"));
        EXPECT_EQ(idle.back()->Response().body(), "ok /a" + std::to_string(i));
    }
    TRawClient fresh(PlainPort());
    fresh.Send(Post("/new", "127.0.0.1"));
    EXPECT_EQ(fresh.Response().body(), "ok /new");
    EXPECT_TRUE(idle[0]->ClosedByPeer()); // idle the longest
    idle[2]->Send(Post("/again", "127.0.0.1"));
    EXPECT_EQ(idle[2]->Response().body(), "ok /again");
}

TEST_F(Listener, FinishedConnectionsReleaseTheirDescriptors)
{
    StartServer();
    // Each event loop opens its own descriptors with its first connection: every loop gets one
    // before the count is taken (they are dealt in turn).
    for (unsigned i = 0; i < 2 * std::max(2u, std::thread::hardware_concurrency()); ++i) {
        TRawClient warm(PlainPort());
        warm.Send(Post("/warm", "127.0.0.1"));
        EXPECT_EQ(warm.Response().result_int(), 200);
    }
    const auto before = OpenDescriptors();
    const std::string beforeTargets = DescriptorTargets();
    {
        std::vector<std::unique_ptr<TRawClient>> clients;
        for (int i = 0; i < 20; ++i) {
            clients.push_back(std::make_unique<TRawClient>(PlainPort()));
            clients.back()->Send(Post("/x", "127.0.0.1"));
            EXPECT_EQ(clients.back()->Response().result_int(), 200);
        }
    }
    // No further connection arrives: the finished ones must still give their descriptors back.
    auto after = OpenDescriptors();
    for (int i = 0; i < 200 && after > before + 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = OpenDescriptors();
    }
    EXPECT_LE(after, before + 2) << beforeTargets << "--\n" << DescriptorTargets();
}

// A program the agent starts (the updater) must not inherit the listening sockets, nor the
// connections: it would hold the ports after the agent has ended.
TEST_F(Listener, ProgramsStartedMeanwhileInheritNoSocket)
{
    StartServer();
    TRawClient client(PlainPort());
    client.Send(Post("/block", "127.0.0.1"));
    ASSERT_TRUE(WaitBlocked(1)); // the accepted connection is open now
    // The test's own descriptors are close-on-exec too (gtest's, the client's): what the child
    // finds open beyond 0, 1 and 2 came from the listener.
    std::FILE* child = ::popen("for f in /proc/self/fd/*; do readlink $f; done", "r");
    ASSERT_NE(child, nullptr);
    std::string listing;
    std::array<char, 256> buffer {};
    while (std::fgets(buffer.data(), buffer.size(), child) != nullptr) {
        listing += buffer.data();
    }
    ::pclose(child);
    EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
    Release();
    EXPECT_EQ(client.Response().body(), "ok /block");
}

// Without descriptors accepting fails at once, again and again: the listener says so once and
// waits between attempts instead of spinning, and serves the waiting client once it can.
TEST_F(Listener, PersistentAcceptFailureIsReportedOnceAndOutlived)
{
    std::mutex reportsMutex;
    std::vector<std::string> reports;
    m_options.OnAcceptError = [&](const std::string& reason) {
        std::lock_guard lock(reportsMutex);
        reports.push_back(reason);
    };
    StartServer();
    TRawClient warm(PlainPort()); // the loops are up and idle
    warm.Send(Post("/warm", "127.0.0.1"));
    EXPECT_EQ(warm.Response().body(), "ok /warm");
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The client's socket exists before the limit drops; connecting needs no new descriptor here,
    // but accepting it needs one in the server.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    rlimit tight = saved;
    tight.rlim_cur = LowestFreeDescriptor();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(PlainPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // many attempts' worth
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0);
    {
        std::lock_guard lock(reportsMutex);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find(std::to_string(PlainPort())), std::string::npos) << reports[0];
    }
    const std::string request = Post("/late", "127.0.0.1");
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[512];
    timeval tv {30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (answer.find("ok /late") == std::string::npos) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_NE(answer.find("ok /late"), std::string::npos) << answer;
}

TEST_F(Listener, RefusedPeersAreClosedBeforeAnythingIsRead)
{
    std::atomic<int> asked {0};
    m_options.AdmitPeer = [&](int socket) {
        ++asked;
        return socket >= 0 && asked > 1; // the first connection is refused
    };
    StartServer();
    TRawClient refused(PlainPort());
    refused.Send(Post("/x", "127.0.0.1"));
    EXPECT_TRUE(refused.ClosedByPeer());
    TRawClient admitted(PlainPort());
    admitted.Send(Post("/x", "127.0.0.1"));
    EXPECT_EQ(admitted.Response().body(), "ok /x");
    EXPECT_EQ(m_handled, 1);
}

// Another local user's process could sign with this user's keys. Its connection is now closed
// before anything is read, and one line names the user however often it tries.
TEST_F(Listener, AnotherUsersProcessIsRefusedBeforeAnythingIsRead)
{
    std::vector<std::string> lines;
    std::mutex linesMutex;
    m_options.AdmitPeer = OwnUserOnly([&](const std::string& line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    StartServer();
    TRawClient own(PlainPort());
    own.Send(Post("/x", "127.0.0.1"));
    EXPECT_EQ(own.Response().body(), "ok /x");
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a process of another user needs root to be made";
    }
    const std::uint16_t port = PlainPort();
    const std::string request = Post("/x", "127.0.0.1");
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The child makes its socket as "nobody" and says how the server answered: 0 closed
        // without a byte, 1 an answer came, 2 it could not try.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(2);
            }
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0
                || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::_exit(2);
            }
            timeval tv {30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            char byte;
            ::_exit(::recv(fd, &byte, 1, 0) > 0 ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "attempt " << attempt;
    }
    EXPECT_EQ(m_handled, 1);
    std::lock_guard lock(linesMutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("uid 65534"), std::string::npos) << lines[0];
}

// A failed start leaves nothing open. (Binding the port again to show it would race with other
// tests for the port: the descriptors tell it without the network.)
TEST(ListenerStart, FailsCleanlyAndLeavesNothingOpen)
{
    const auto folder
        = std::filesystem::temp_directory_path() / ("quillor-start-" + std::to_string(::getpid()));
    const TTlsFiles files = MakeCertificate(folder);
    TServerOptions serverOptions;
    const std::uint16_t port = FreePorts(1)[0];
    serverOptions.Ports = {port, port}; // the second binding fails
    serverOptions.DefaultPort = port;
    const auto before = OpenSockets();
    {
        THttpServer server(serverOptions, OnWorker([](THttpRequest&&, THttpResponse&) {}));
        try {
            server.Start(files);
            FAIL() << "binding a port twice must fail";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(
                std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(server.Active());
        EXPECT_EQ(OpenSockets(), before);
    }
    std::filesystem::remove_all(folder);
}
