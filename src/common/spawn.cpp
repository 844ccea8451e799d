/*
 * Starts programs through posix_spawn and, on top of that, runs one to its end while collecting
 * its output. SpawnProgram turns the options into file actions and attributes, which the child
 * applies before the new program begins. RunProgram gives it the write end of a pipe, reads the
 * other end until end of input, silence or too much output, and then reaps the child. FindOnPath
 * is a separate PATH lookup; the starter leaves its own search to posix_spawnp.
 */
#include "common/spawn.h"

#include "common/filedescriptor.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillor {

namespace {

// Owns the list of file actions. get() is null when the initialisation failed, and the destructor
// then leaves the untouched object alone.
class TFileActions {
public:
    TFileActions() { m_ok = ::posix_spawn_file_actions_init(&m_actions) == 0; }
    ~TFileActions()
    {
        if (m_ok) {
            ::posix_spawn_file_actions_destroy(&m_actions);
        }
    }
    TFileActions(const TFileActions&) = delete;
    TFileActions& operator=(const TFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return m_ok ? &m_actions : nullptr; }

private:
    posix_spawn_file_actions_t m_actions;
    bool m_ok = false;
};

// The same ownership for the spawn attributes: null from get() means there is nothing to use or
// destroy.
class TSpawnAttributes {
public:
    TSpawnAttributes() { m_ok = ::posix_spawnattr_init(&m_attributes) == 0; }
    ~TSpawnAttributes()
    {
        if (m_ok) {
            ::posix_spawnattr_destroy(&m_attributes);
        }
    }
    TSpawnAttributes(const TSpawnAttributes&) = delete;
    TSpawnAttributes& operator=(const TSpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return m_ok ? &m_attributes : nullptr; }

private:
    posix_spawnattr_t m_attributes;
    bool m_ok = false;
};

// Queues what makes the child's descriptor target the wanted stream; nothing is opened or copied
// in our process. False means the action could not be added.
bool AddStream(posix_spawn_file_actions_t* fa, int stream, int target)
{
    if (stream == kInheritStream) {
        return true;
    }
    if (stream == kNullStream) {
        const int mode = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
        return ::posix_spawn_file_actions_addopen(fa, target, "/dev/null", mode, 0) == 0;
    }
    // The duplicate does not carry close-on-exec, so a pipe end opened with O_CLOEXEC still
    // reaches the program under its standard number.
    return ::posix_spawn_file_actions_adddup2(fa, stream, target) == 0;
}

// Exit status 3 stays 3; an end by SIGKILL (9) becomes 137, as shells report it.
int ExitCodeOf(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

bool SpawnProgram(const std::vector<std::string>& argv, const TSpawnOptions& options, pid_t& pid,
    std::string* reason)
{
    // Takes the error as a number because the posix_spawn functions return theirs instead of
    // setting errno.
    const auto fail = [&](int error) {
        if (reason != nullptr) {
            *reason = (argv.empty() ? std::string("(no program)") : argv[0]) + ": "
                + std::strerror(error);
        }
        return false;
    };
    if (argv.empty()) {
        return fail(EINVAL);
    }
    TFileActions actions;
    TSpawnAttributes attributes;
    posix_spawn_file_actions_t* fa = actions.get();
    posix_spawnattr_t* attr = attributes.get();
    if (fa == nullptr || attr == nullptr) {
        return fail(ENOMEM);
    }
    // File actions run in the order they are added. The streams must be in place before everything
    // above 2 is closed, since that closes their source descriptors too.
    bool ok = AddStream(fa, options.Stdin, STDIN_FILENO)
        && AddStream(fa, options.Stdout, STDOUT_FILENO)
        && AddStream(fa, options.Stderr, STDERR_FILENO);
    // Everything above the standard three, also what lacks close-on-exec.
    ok = ok && ::posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1) == 0;

    // Our threads block the stop signals (a watcher thread takes them) and ignore SIGPIPE; the
    // program must not start with either.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // The signal mask and the default set take effect only with these flags; without them the
    // child would keep ours.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.NewSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    ok = ok && ::posix_spawnattr_setsigmask(attr, &none) == 0
        && ::posix_spawnattr_setsigdefault(attr, &defaults) == 0
        && ::posix_spawnattr_setflags(attr, flags) == 0;
    if (!ok) {
        return fail(EINVAL);
    }

    // The pointers borrow argv's strings, which outlive the call. The cast only satisfies the
    // char* signature, and the null pointer ends the array.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const int rc = options.SearchPath
        ? ::posix_spawnp(&pid, args[0], fa, attr, args.data(), environ)
        : ::posix_spawn(&pid, args[0], fa, attr, args.data(), environ);
    return rc == 0 ? true : fail(rc);
}

TProgramResult RunProgram(const std::vector<std::string>& argv, const TRunOptions& options)
{
    TProgramResult result;
    if (argv.empty()) {
        return result;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.Output = "pipe failed";
        return result;
    }
    TFileDescriptor readEnd(fds[0]);
    TFileDescriptor writeEnd(fds[1]);
    TSpawnOptions spawn;
    spawn.SearchPath = true;
    spawn.Stdin = kNullStream;
    spawn.Stdout = writeEnd.get();
    // With one descriptor for both streams, Output holds them mixed in the order they were
    // written.
    spawn.Stderr = options.WithStderr ? writeEnd.get() : kNullStream;
    pid_t pid = 0;
    const bool started = SpawnProgram(argv, spawn, pid, &result.Output);
    // Our copy of the write end has to go before reading: while it is open, read would never
    // report end of input.
    writeEnd.reset();
    if (!started) {
        return result;
    }
    // poll takes a negative timeout as no limit.
    const int timeout
        = options.SilenceLimit.count() > 0 ? static_cast<int>(options.SilenceLimit.count()) : -1;
    std::array<char, 4096> buffer {};
    while (true) {
        pollfd pfd {readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Zero means that the silence limit passed. Each round starts the wait anew, so a program
        // that keeps writing may run far longer than the limit.
        if (ready <= 0) {
            // A program that hangs must not hang its caller.
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(readEnd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is end of input: no process holds the write end any more.
        if (n <= 0) {
            break;
        }
        result.Output.append(buffer.data(), static_cast<std::size_t>(n));
        // Checked after appending, so Output may exceed the limit by part of a read: with a limit
        // of 5000 and two full reads of 4096, it ends with 8192 bytes.
        if (options.MaxOutput != 0 && result.Output.size() > options.MaxOutput) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    int status = 0;
    // Reached after a kill as well, so that the child does not stay behind as a zombie; a signal
    // that interrupts the wait just repeats it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    result.ExitCode = ExitCodeOf(status);
    return result;
}

// Returns the first match in PATH order, or an empty path.
std::filesystem::path FindOnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        // An empty entry, as in "/bin::/usr/bin", traditionally means the working folder; here it
        // is skipped.
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

bool ProgramOnPath(const std::string& name)
{
    return !FindOnPath(name).empty();
}

} // namespace quillor
