#pragma once
// Whole files read and written through descriptors opened close-on-exec, so that a program the
// agent starts meanwhile (the updater, a desktop helper) inherits none of them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillor {

// A path named in UTF-8 (a command line's, a setting's): the constructor from std::string reads
// the system's 8-bit code page on Windows, this one UTF-8 everywhere.
inline std::filesystem::path PathFromUtf8(std::string_view utf8)
{
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The file's bytes; nullopt when it cannot be opened or read, or is not a regular file.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

// Writes all the bytes to the descriptor, again after EINTR; false with errno set otherwise.
bool WriteAll(int fd, std::string_view bytes);

// Writes the file in place (created with the mode less the umask, as a stream would create it).
bool WriteWholeFile(
    const std::filesystem::path& path, std::string_view content, unsigned mode = 0666);

// Files replaced whole in one step are the user's: ReplacePrivateFile (common/private_files.h).

} // namespace quillor
