#pragma once
// What the key tool takes from its console: its arguments, environment variables and typed
// passwords, all as UTF-8 (on Windows through the wide API, so that Cyrillic file names and
// passwords arrive intact). console_linux.cpp and console_windows.cpp.

#include <optional>
#include <string>
#include <vector>

namespace quillor::keytool {

// The arguments after the program's name.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// The variable's value, nullopt when it is not set.
std::optional<std::string> EnvironmentValue(const std::string& name);

// One line of standard input without its line end. On a terminal the prompt goes to standard
// error first and what is typed is not echoed (the echo comes back on every path).
std::string ReadSecretLine(const std::string& prompt);

} // namespace quillor::keytool
