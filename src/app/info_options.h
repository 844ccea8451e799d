#pragma once
// --help and --version of the agent's executables, answered before anything else starts (no lock,
// no display, no listener).

#include <optional>
#include <string>
#include <string_view>

namespace quillor {

// The full help of the agent started as `program` (quillor or quillor-headless).
std::string AgentHelp(std::string_view program);

// When the arguments ask for --help (-h) or --version, prints the answer on standard output and
// returns the exit status; nothing otherwise.
std::optional<int> AnswerInfoOptions(int argc, char** argv, std::string_view program);

} // namespace quillor
