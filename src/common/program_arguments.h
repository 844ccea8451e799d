#pragma once
// The program's arguments as UTF-8, for a main that hands them on as argc and argv. Linux gives
// main the bytes as they were typed (UTF-8 in the locales the agent runs under); Windows gives it
// their rendering in the ANSI code page, which loses what that page lacks, so there they are read
// again from the wide-character command line.

#include <string>
#include <vector>

namespace quillor {

class TProgramArguments {
public:
    TProgramArguments(int argc, char** argv);
    TProgramArguments(const TProgramArguments&) = delete;
    TProgramArguments& operator=(const TProgramArguments&) = delete;

    int Count() const { return static_cast<int>(m_values.size()); }
    // argv-style: Count() pointers to the texts, then a null pointer.
    char** Values() { return m_pointers.data(); }

private:
    // The texts themselves: the part each platform has a file for.
    static std::vector<std::string> Texts(int argc, char** argv);

    std::vector<std::string> m_values;
    std::vector<char*> m_pointers;
};

} // namespace quillor
