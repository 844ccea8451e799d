/*
 * Runs the Python CryptoService simulator and other programs as child processes. Both ways of
 * running start the child with its standard output on a pipe. RunProgram reads that pipe to its
 * end and then waits for the exit code, which MakeKeyFolder uses to have the script build a key
 * folder. TSimProcess reads only until the port is announced and leaves the child running until
 * its destructor stops it.
 */
#include "support/cryptoservice_sim.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillor::testing {

namespace {

// Spawns argv with standard output on a pipe; returns the pid and the pipe's reading end.
std::pair<int, int> SpawnWithPipe(const std::vector<std::string>& args)
{
    int fds[2];
    // O_CLOEXEC keeps both original descriptors out of the child; the copy made on standard output
    // does not carry the flag and survives the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's writing end is closed by now in either case. If it stayed open, a reader of
    // fds[0] would never see the end of the output.
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start " + args[0]);
    }
    return {pid, fds[0]};
}

} // namespace

TTempDir::TTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "quillor-cs-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TTempDir::~TTempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string SimulatorScript()
{
    const char* source = std::getenv("QUILLOR_SOURCE_DIR");
    // A variable that is set but empty counts as unset, and the path compiled in is used.
    const std::string root = source && *source ? source : QUILLOR_TEST_SOURCE_DIR;
    return root + "/tools/cryptoservice_sim/cryptoservice_sim.py";
}

int RunProgram(const std::vector<std::string>& argv, std::string* output)
{
    const auto [pid, fd] = SpawnWithPipe(argv);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    int status = 0;
    // Waiting starts only after the output has been read to its end, because a child blocked on a
    // full pipe would never exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (output) {
        *output = text;
    }
    // A child ended by a signal has no exit code and gives -1, which no normal exit can produce.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> MakeKeyFolder(
    const std::filesystem::path& folder, const std::string& specJson)
{
    const auto specPath = folder.string() + ".spec.json";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the script reads it.
    std::ofstream(specPath) << specJson;
    std::string output;
    const int rc = RunProgram(
        {"python3", SimulatorScript(), "make-fixture", folder.string(), specPath}, &output);
    std::filesystem::remove(specPath);
    if (rc != 0) {
        throw std::runtime_error("make-fixture failed: " + output);
    }
    std::map<std::string, std::string> ids;
    std::istringstream lines(output);
    for (std::string name, id; lines >> name >> id;) {
        ids[name] = id;
    }
    return ids;
}

TSimProcess::TSimProcess(const std::filesystem::path& keys, const std::vector<std::string>& extra)
{
    // Port 0 leaves the choice of a free port to the system, and the simulator reports the one it
    // got.
    std::vector<std::string> args
        = {"python3", SimulatorScript(), "serve", "--keys", keys.string(), "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto [pid, fd] = SpawnWithPipe(args);
    m_pid = pid;
    // Wait for "PORT <n>" (bounded, so a broken simulator fails the test instead of hanging it).
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p {fd, POLLIN, 0};
        // The short poll timeout brings the loop back to its deadline check even when the child
        // prints nothing.
        if (::poll(&p, 1, 200) > 0) {
            char c[256];
            const ssize_t got = ::read(fd, c, sizeof c);
            if (got <= 0) {
                break;
            }
            line.append(c, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    // A constructor that throws gets no destructor call, so the child has to be stopped and reaped
    // here.
    if (line.rfind("PORT ", 0) != 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        throw std::runtime_error("simulator did not start: " + line);
    }
    // The number starts after the five characters of "PORT ", and stoi stops at the line end:
    // "PORT 40123" gives 40123.
    m_port = std::stoi(line.substr(5));
}

TSimProcess::~TSimProcess()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
        m_pid = -1;
    }
}

} // namespace quillor::testing
