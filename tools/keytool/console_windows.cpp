#include "console.h"

#include "common/wide_text_windows.h"

#include <iostream>
#include <windows.h>

#include <shellapi.h>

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
    DWORD m_saved = 0;
    bool m_active;
};

// The argument vector CommandLineToArgvW allocates, freed with LocalFree.
class TWideArguments {
public:
    TWideArguments()
        : m_args(CommandLineToArgvW(GetCommandLineW(), &m_count))
    {
    }
    ~TWideArguments() { LocalFree(m_args); }
    TWideArguments(const TWideArguments&) = delete;
    TWideArguments& operator=(const TWideArguments&) = delete;

    int Count() const { return m_args != nullptr ? m_count : 0; }
    const wchar_t* operator[](int i) const { return m_args[i]; }

private:
    int m_count = 0;
    LPWSTR* m_args;
};

std::string WithoutLineEnd(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

} // namespace

std::vector<std::string> ProgramArguments(int /*argc*/, char** /*argv*/)
{
    // The C runtime's argv is in the 8-bit code page, which cannot hold every name.
    const TWideArguments wide;
    std::vector<std::string> args;
    for (int i = 1; i < wide.Count(); ++i) {
        args.push_back(Utf8FromWide(wide[i]));
    }
    return args;
}

std::optional<std::string> EnvironmentValue(const std::string& name)
{
    const std::wstring wideName = WideFromUtf8(name);
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0) {
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                        : std::optional<std::string>("");
    }
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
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
