#pragma once
// The security package: Base64 text of a ZIP archive whose root-level "*.cer" and "*.pem" entries
// replace the listener's TLS files.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillor {

// A file the unpacking replaced, with what it held before (nullopt: it did not exist).
struct TReplacedFile {
    std::filesystem::path path;
    std::optional<std::string> previous;
};

// Decodes and opens the package and writes every root-level "*.cer" entry, then every "*.pem"
// entry, into AFolder; each file is replaced atomically. Entries with a folder, "..", or an
// absolute name are skipped. Throws std::runtime_error (Russian message) when the text is not
// Base64 or not a ZIP archive, or a file cannot be written; files written before stay.
std::vector<TReplacedFile> UnpackSecurityPackage(
    const std::string& APackage, const std::filesystem::path& AFolder);

// Puts the replaced files back as they were.
void RestoreReplacedFiles(const std::vector<TReplacedFile>& AFiles);

// Writes a file atomically (temporary file in the same folder, then rename), readable by the user
// only.
void WriteFileAtomically(const std::filesystem::path& APath, const std::string& AContent);

} // namespace quillor
