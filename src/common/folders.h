#pragma once
// Special folders of the platform: the executable's folder (overridable for tests and packaging),
// the user's local data folder (XDG data home) and the agent's own folder under it.

#include <filesystem>

namespace quillor {

// The program file the user started; SetExecutablePath names it when another file of the same
// folder runs in its place (the Qt-free headless build started by the desktop executable).
std::filesystem::path ExecutablePath();
void SetExecutablePath(std::filesystem::path path);
// The folder that plays "the executable's folder": settings beside the executable, Logs, TLS
// files. SetExecutableDir overrides it for the whole process (command line --exe-dir).
std::filesystem::path ExecutableDir();
void SetExecutableDir(std::filesystem::path dir);
// The executable's file name without folder ("quillor").
std::string ExecutableName();

// $XDG_DATA_HOME, else ~/.local/share: the user's local application data folder.
std::filesystem::path LocalAppDataDir();
// <local data>/Zarvel/Quillor: the agent's per-user data folder.
std::filesystem::path UserDataDir();
// A folder only the user can write, for the single-instance lock: $XDG_RUNTIME_DIR when it is
// such a folder, else UserStateDir() (common/user_folders.h), created (0700) or tightened as
// needed. Never a shared folder: empty when no such folder can be had.
std::filesystem::path RuntimeDir();

} // namespace quillor
