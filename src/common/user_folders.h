#pragma once
// Where an installed agent keeps what it may not write beside its executable: the user's config
// and state folders (XDG base directories), and the test whether the executable's folder is one
// the agent may write (a portable build) or not (an installed program).

#include <filesystem>
#include <system_error>

namespace quillor {

// The settings file's name in the user's config folder, whichever executable reads it.
inline constexpr const char* kUserSettingsFile = "quillor.ini";

// $HOME, else the account's home folder.
std::filesystem::path UserHomeDir();
// An XDG base directory: the variable when it holds an absolute path, else the fallback under the
// home folder (XdgBaseDir("XDG_DATA_HOME", ".local/share")).
std::filesystem::path XdgBaseDir(const char* variable, const std::filesystem::path& underHome);

// $XDG_CONFIG_HOME, else ~/.config, then Zarvel/Quillor: the installed agent's settings.
std::filesystem::path UserConfigDir();
// $XDG_STATE_HOME, else ~/.local/state, then Zarvel/Quillor: the installed agent's daily logs and
// what it remembers between runs.
std::filesystem::path UserStateDir();

// Folders of the user's alone are made with CreatePrivateFolders (common/private_files.h).

// Whether the folder playing the executable's folder may be written by this process. A folder that
// cannot be written means an installed program, whose files go to the user's folders instead.
bool ExecutableDirWritable();

// The daily error files: <executable's folder>/Logs for a portable build, else
// <state>/Logs.
std::filesystem::path DailyLogFolder();

} // namespace quillor
