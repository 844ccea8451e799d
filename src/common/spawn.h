#pragma once
// Starting other programs (the updater, desktop helpers, certutil): an argument vector, never a
// shell string, and a clean start. The program gets descriptors 0 to 2 and nothing else, whatever
// flags our descriptors carry (a listening socket in the updater would keep the ports after we
// end), and the default signal mask and SIGPIPE, not the ones our threads run with.
//
// SpawnProgram is the one starter; RunProgram is built on it for programs whose output we read.
// Another platform implements these functions behind the same declarations.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillor {

// What one of the program's standard streams is: one of these or a descriptor of ours.
inline constexpr int kInheritStream = -1; // ours
inline constexpr int kNullStream = -2; // /dev/null

struct TSpawnOptions {
    bool SearchPath = false; // look a bare program name up in PATH
    bool NewSession = false; // a session of its own: the program outlives us and our terminal
    int Stdin = kInheritStream;
    int Stdout = kInheritStream;
    int Stderr = kInheritStream; // may be the same descriptor as Stdout
};

// Starts argv[0] with the arguments; false when it could not be started, with the reason in
// *reason when given ("certutil: No such file or directory"). pid gets its id: the caller waits
// for it, or not, as it needs.
bool SpawnProgram(const std::vector<std::string>& argv, const TSpawnOptions& options, pid_t& pid,
    std::string* reason = nullptr);

struct TProgramResult {
    int ExitCode = 127; // 127: it could not be started (not installed); 128 + n: ended by signal n
    std::string Output;
};

struct TRunOptions {
    bool WithStderr = true; // standard error into Output too; otherwise to /dev/null
    // The program is killed when it has written nothing for this long (zero: wait for ever) ...
    std::chrono::milliseconds SilenceLimit {0};
    // ... or when its output grows past this (zero: no limit).
    std::size_t MaxOutput = 0;
};

// Runs a program found in PATH with no input, waits for it and returns its exit status and what
// it wrote. When it could not be started, ExitCode is 127 and Output says why.
TProgramResult RunProgram(const std::vector<std::string>& argv, const TRunOptions& options = {});

// Where PATH finds a program of that name (an empty path: nowhere), and whether it does.
std::filesystem::path FindOnPath(const std::string& name);
bool ProgramOnPath(const std::string& name);

} // namespace quillor
