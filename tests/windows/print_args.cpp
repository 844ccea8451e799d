// A child for the starter's tests: prints each argument it got in brackets on a line of its own
// (UTF-8), or, with --exit N, ends with N, or with --hang, writes a line and waits for ever.

#include <string>
#include <windows.h>

#include <shellapi.h>

namespace {

void Write(const std::string& text)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
        &written, nullptr);
}

std::string Utf8(const wchar_t* wide)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
    return text;
}

} // namespace

int main()
{
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) {
        return 100;
    }
    if (count == 3 && std::wstring(argv[1]) == L"--exit") {
        return std::stoi(argv[2]);
    }
    if (count == 2 && std::wstring(argv[1]) == L"--hang") {
        Write("hanging\n");
        Sleep(INFINITE);
    }
    for (int i = 1; i < count; ++i) {
        Write("[" + Utf8(argv[i]) + "]\n");
    }
    return 0;
}
