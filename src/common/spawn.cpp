#include "common/spawn.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace quillor {

namespace {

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

} // namespace

bool SpawnProgram(const std::vector<std::string>& argv, const TSpawnOptions& options, pid_t& pid)
{
    if (argv.empty()) {
        return false;
    }
    TFileActions actions;
    TSpawnAttributes attributes;
    posix_spawn_file_actions_t* fa = actions.get();
    posix_spawnattr_t* attr = attributes.get();
    if (fa == nullptr || attr == nullptr) {
        return false;
    }
    bool ok = true;
    if (options.Stdout >= 0) {
        ok = ok && ::posix_spawn_file_actions_adddup2(fa, options.Stdout, STDOUT_FILENO) == 0;
    }
    if (options.NullStdinStderr) {
        ok = ok
            && ::posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0
            && ::posix_spawn_file_actions_addopen(fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
    }
    // Everything above the standard three, also what lacks close-on-exec.
    ok = ok && ::posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1) == 0;

    // Our threads block the stop signals (a watcher thread takes them) and ignore SIGPIPE; the
    // program must not start with either.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.NewSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    ok = ok && ::posix_spawnattr_setsigmask(attr, &none) == 0
        && ::posix_spawnattr_setsigdefault(attr, &defaults) == 0
        && ::posix_spawnattr_setflags(attr, flags) == 0;
    if (!ok) {
        return false;
    }

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const int rc = options.SearchPath
        ? ::posix_spawnp(&pid, args[0], fa, attr, args.data(), environ)
        : ::posix_spawn(&pid, args[0], fa, attr, args.data(), environ);
    return rc == 0;
}

} // namespace quillor
