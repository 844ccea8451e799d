#pragma once
// Whole files read and written through descriptors opened close-on-exec, so that a program the
// agent starts meanwhile (the updater, a desktop helper) inherits none of them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillor {

// The file's bytes; nullopt when it cannot be opened or read, or is not a regular file.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

// Writes the file in place (created with the mode less the umask, as a stream would create it).
bool WriteWholeFile(
    const std::filesystem::path& path, std::string_view content, unsigned mode = 0666);

// Replaces the file atomically: a temporary file in the same folder (created with the mode,
// 0600 or 0644 say), written, synced, then renamed over the path. False when any step fails;
// no temporary file is left behind.
bool WriteFileAtomically(
    const std::filesystem::path& path, std::string_view content, unsigned mode = 0644);

} // namespace quillor
