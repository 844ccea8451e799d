/*
 * Reads environment variables and secret lines through the wide Windows calls and hands them on as
 * UTF-8. A redirected standard input has no console mode, so it is read as plain bytes without a
 * prompt.
 */
#include "console.h"

#include "common/wide_text_windows.h"

#include <iostream>
#include <windows.h>

namespace quillor::keytool {

namespace {

// The console's echo of typed input switched off for the object's life.
class TNoEcho {
public:
    explicit TNoEcho(HANDLE console)
        : m_console(console)
        , m_active(GetConsoleMode(console, &m_saved) != 0)
    {
        if (m_active) {
            SetConsoleMode(console, m_saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
        }
    }
    ~TNoEcho()
    {
        if (m_active) {
            SetConsoleMode(m_console, m_saved);
        }
    }
    TNoEcho(const TNoEcho&) = delete;
    TNoEcho& operator=(const TNoEcho&) = delete;

private:
    HANDLE m_console;
    // Stays ahead of m_active, whose initialiser has GetConsoleMode fill this field; in the
    // reverse order the 0 would overwrite the saved mode.
    DWORD m_saved = 0;
    bool m_active;
};

std::string WithoutLineEnd(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

} // namespace

std::optional<std::string> EnvironmentValue(const std::string& name)
{
    const std::wstring wideName = WideFromUtf8(name);
    // Clears an older error, so that ERROR_ENVVAR_NOT_FOUND below can only come from this call.
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0) {
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                        : std::optional<std::string>("");
    }
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    // On success length leaves out the terminating null that size counts. If the variable grew
    // between the calls, length is the larger size needed and the value becomes empty.
    value.resize(length < size ? length : 0);
    return Utf8FromWide(value);
}

std::string ReadSecretLine(const std::string& prompt)
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) {
        // A pipe or a file: bytes, taken as UTF-8.
        std::string line;
        std::getline(std::cin, line);
        return WithoutLineEnd(line);
    }
    std::cerr << prompt << std::flush;
    std::wstring line;
    {
        const TNoEcho quiet(input);
        wchar_t chunk[256];
        DWORD read = 0;
        // A line longer than 256 units arrives in several chunks; the line feed marks its end.
        while (ReadConsoleW(input, chunk, 256, &read, nullptr) && read > 0) {
            line.append(chunk, read);
            if (line.back() == L'\n') {
                break;
            }
        }
    }
    std::cerr << "\n";
    return WithoutLineEnd(Utf8FromWide(line));
}

} // namespace quillor::keytool
