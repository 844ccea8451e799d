/*
 * Reads environment variables and secret lines through POSIX calls; the bytes pass through
 * unconverted, and echo is off only while a typed line is read.
 */
#include "console.h"

#include <cstdlib>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace quillor::keytool {

namespace {

// The terminal's echo switched off for the object's life.
class TNoEcho {
public:
    TNoEcho()
        : m_active(tcgetattr(STDIN_FILENO, &m_saved) == 0)
    {
        if (m_active) {
            termios quiet = m_saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        }
    }
    ~TNoEcho()
    {
        if (m_active) {
            tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
        }
    }
    TNoEcho(const TNoEcho&) = delete;
    TNoEcho& operator=(const TNoEcho&) = delete;

private:
    // Declared before m_active: members are initialised in this order, and the other way round {}
    // would wipe what tcgetattr stored.
    termios m_saved {};
    bool m_active;
};

} // namespace

std::optional<std::string> EnvironmentValue(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

std::string ReadSecretLine(const std::string& prompt)
{
    std::string line;
    if (!isatty(STDIN_FILENO)) {
        std::getline(std::cin, line);
        return line;
    }
    std::cerr << prompt << std::flush;
    {
        // The inner block restores the echo before the newline below is written, and also when
        // getline throws.
        const TNoEcho quiet;
        std::getline(std::cin, line);
    }
    std::cerr << "\n";
    return line;
}

} // namespace quillor::keytool
