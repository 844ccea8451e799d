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

// $XDG_CONFIG_HOME, else ~/.config, then Zarvel/Quillor: the installed agent's settings.
std::filesystem::path UserConfigDir();
// $XDG_STATE_HOME, else ~/.local/state, then Zarvel/Quillor: the installed agent's daily logs and
// what it remembers between runs.
std::filesystem::path UserStateDir();

// Creates the folder and its missing parents, each new one readable by the user only (0700);
// folders that exist keep their permissions.
bool MakeUserOnlyFolders(const std::filesystem::path& folder, std::error_code& ec);

// Whether the folder playing the executable's folder may be written by this process. A folder that
// cannot be written means an installed program, whose files go to the user's folders instead.
bool ExecutableDirWritable();

// The daily error files: <executable's folder>/Logs for a portable build, else
// <state>/Logs.
std::filesystem::path DailyLogFolder();

} // namespace quillor
