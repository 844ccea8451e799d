#pragma once
// Starting other programs (the updater, desktop helpers): an argument vector, never a shell
// string, and a clean start. The program gets descriptors 0 to 2 and nothing else, whatever flags
// our descriptors carry (a listening socket in the updater would keep the ports after we end), and
// the default signal mask and SIGPIPE, not the ones our threads run with.

#include <string>
#include <sys/types.h>
#include <vector>

namespace quillor {

struct TSpawnOptions {
    bool SearchPath = false; // look a bare program name up in PATH
    bool NewSession = false; // a session of its own: the program outlives us and our terminal
    int Stdout = -1; // our descriptor that becomes its standard output; -1: ours
    bool NullStdinStderr = false; // standard input and error from /dev/null instead of ours
};

// Starts argv[0] with the arguments; false when it could not be started. pid gets its id (the
// caller waits for it, or not, as it needs).
bool SpawnProgram(const std::vector<std::string>& argv, const TSpawnOptions& options, pid_t& pid);

} // namespace quillor
