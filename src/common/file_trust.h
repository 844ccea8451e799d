#pragma once
// Files that decide what the program loads or where it looks for keys (the settings file in the
// working directory, the providers file, a library to load) are used only when no other user can
// have put them there: the file and every folder above it belong to the user or to root and are
// writable by neither group nor others. A sticky folder (such as /tmp) counts as safe, since no one
// else can rename or remove what is ours in it. This is the rule ssh applies to its own files.

#include "common/ini.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillor {

// Why the file may not be used: a Russian sentence naming the file and the reason; nothing when it
// may be used or does not exist (a missing file has nothing to be read from).
std::optional<std::string> UntrustedFileReason(const std::filesystem::path& path);

// Where refusals are told; nullptr restores the default (standard error). The agent puts them
// into its log.
void SetUntrustedFileReporter(std::function<void(const std::string&)> reporter);

// Whether the file may be used; a refusal is told once per file and reason.
bool MayUseFile(const std::filesystem::path& path);

// The settings file, or an empty one when it may not be used.
TIniFile ReadTrustedIni(const std::filesystem::path& path);

} // namespace quillor
