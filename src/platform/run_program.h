#pragma once
// Runs an outside program with an argument vector (never a shell string), found in PATH, with no
// input, and returns its exit status and what it wrote (standard output and error together).

#include <functional>
#include <string>
#include <vector>

namespace quillor::platform {

struct TProgramResult {
    int ExitCode = 127; // 127: it could not be started (not installed)
    std::string Output;
};

TProgramResult RunProgram(const std::vector<std::string>& args);

// The seam for callers that tests give a recorded runner.
using TProgramRunner = std::function<TProgramResult(const std::vector<std::string>&)>;

// Whether a program of that name is found in PATH.
bool ProgramOnPath(const std::string& name);

} // namespace quillor::platform
