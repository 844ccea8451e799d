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
    std::filesystem::path Path;
    std::optional<std::string> Previous;
};

// Decodes and opens the package, reads every root-level "*.cer" and "*.pem" entry to its end (so
// that a damaged entry fails its CRC check before anything changes), then writes the "*.cer"
// files, then the "*.pem" files, into AFolder; each file is replaced atomically. Entries with a
// folder, "..", or an absolute name are skipped. Throws std::runtime_error (Russian message) when
// the text is not Base64 or not a ZIP archive, an entry is damaged or too large, or a file cannot
// be written; a failure after the first file was replaced puts every replaced file back first.
std::vector<TReplacedFile> UnpackSecurityPackage(
    const std::string& package, const std::filesystem::path& folder);

// Puts the replaced files back as they were.
void RestoreReplacedFiles(const std::vector<TReplacedFile>& files);

} // namespace quillor
