// A child for the starter's tests: prints each argument it got in brackets on a line of its own
// (UTF-8, as TProgramArguments reads them), or, with --exit N, ends with N, or with --hang, writes
// a line and waits for ever.

#include "common/program_arguments.h"

#include <string>
#include <windows.h>

namespace {

void Write(const std::string& text)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
        &written, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    quillor::TProgramArguments arguments(argc, argv);
    const int count = arguments.Count();
    const std::string first = count > 1 ? arguments.Values()[1] : "";
    if (count == 3 && first == "--exit") {
        return std::stoi(arguments.Values()[2]);
    }
    if (count == 2 && first == "--hang") {
        Write("hanging\n");
        Sleep(INFINITE);
    }
    for (int i = 1; i < count; ++i) {
        Write("[" + std::string(arguments.Values()[i]) + "]\n");
    }
    return 0;
}
