#include "common/windows_command_line.h"

namespace quillor {

std::string QuoteWindowsArgument(std::string_view argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a quote: there each stands for two, and one more
        // escapes the quote itself.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    // Before the closing quote, too.
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::optional<std::string> WindowsCommandLine(const std::vector<std::string>& argv)
{
    if (argv.empty()) {
        return std::nullopt;
    }
    for (const auto& argument : argv) {
        if (argument.find('\0') != std::string::npos) {
            return std::nullopt;
        }
    }
    const std::string& program = argv.front();
    if (program.empty() || program.find('"') != std::string::npos) {
        return std::nullopt;
    }
    // The program name ends at the first blank unless quoted, and takes no escapes.
    std::string line
        = program.find_first_of(" \t") == std::string::npos ? program : '"' + program + '"';
    for (std::size_t i = 1; i < argv.size(); ++i) {
        line += ' ';
        line += QuoteWindowsArgument(argv[i]);
    }
    return line;
}

} // namespace quillor
