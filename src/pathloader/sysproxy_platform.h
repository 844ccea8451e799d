#pragma once
// What the shared proxy and browser helpers (sysproxy.cpp) ask of the platform: the desktop's
// entries for programs on Linux, the shell's associations and the user's folders on Windows.

#include <filesystem>
#include <string>
#include <vector>

namespace quillor {

// The program a browser entry (GetDefaultBrowserDesktopId's answer) starts, or empty.
std::string BrowserEntryProgram(const std::string& entry);
// The folders that may hold Firefox's profiles.ini, the install in use first.
std::vector<std::filesystem::path> FirefoxFolders();
// Opera's preferences file in the user's own folders.
std::filesystem::path OperaUserPrefsFile();

} // namespace quillor
