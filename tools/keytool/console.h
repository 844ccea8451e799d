#pragma once
// What the key tool takes from its console: environment variables and typed passwords, as UTF-8
// (on Windows through the wide API, so that Cyrillic passwords arrive intact; the arguments come
// from common/program_arguments.h). console_linux.cpp and console_windows.cpp.

#include <optional>
#include <string>

namespace quillor::keytool {

// The variable's value, nullopt when it is not set.
std::optional<std::string> EnvironmentValue(const std::string& name);

// One line of standard input without its line end. On a terminal the prompt goes to standard
// error first and what is typed is not echoed (the echo comes back on every path).
std::string ReadSecretLine(const std::string& prompt);

} // namespace quillor::keytool
