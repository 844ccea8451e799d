#pragma once
// The one command-line string a Windows program gets in place of an argument vector, quoted so that
// the program's C runtime (CommandLineToArgvW and the MSVC rules) splits it back into exactly the
// arguments given. Plain text work, built and tested on every platform.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillor {

// One argument after the first: as it is when it needs no quotes, else in double quotes with
// backslashes doubled where they come before a quote.
std::string QuoteWindowsArgument(std::string_view argument);

// The whole command line; the program name (argv[0]) follows its own rule: quoted when it holds a
// blank, never escaped. nullopt for an empty vector, a NUL in any argument, or a quote in the
// program name, none of which a command line can carry.
std::optional<std::string> WindowsCommandLine(const std::vector<std::string>& argv);

} // namespace quillor
