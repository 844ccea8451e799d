/*
 * Splits the process's own wide command line and converts each argument to UTF-8; argc and argv
 * serve only when the split fails.
 */
#include "common/program_arguments.h"

#include "common/text.h"

#include <cwchar>
#include <windows.h>

#include <shellapi.h>

namespace quillor {

std::vector<std::string> TProgramArguments::Texts(int argc, char** argv)
{
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc); // what the runtime made of them
    }
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        // The converter takes bytes, so the length is scaled: three UTF-16 units make six bytes.
        const std::size_t units = std::wcslen(wide[i]);
        texts.push_back(Utf16leToUtf8(
            std::string_view(reinterpret_cast<const char*>(wide[i]), units * sizeof(wchar_t))));
    }
    // The array and its strings are one block, so a single call frees both.
    LocalFree(static_cast<HLOCAL>(wide));
    return texts;
}

} // namespace quillor
