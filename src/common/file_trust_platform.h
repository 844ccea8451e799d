#pragma once
// The platform's half of UntrustedFileReason (common/file_trust.h): what is wrong with the file
// itself or with one folder above it. The walk up the folders and the sentences are shared.

#include <filesystem>
#include <optional>
#include <string>

namespace quillor {

// The end of the sentence ("принадлежит ...", "доступна для записи группе"), or that the entry
// could not be checked; neither when it is safe.
struct TTrustFinding {
    std::optional<std::string> Reason;
    bool Unreadable = false;
};

// The file (already resolved to its real path) and a folder above it.
TTrustFinding CheckTrustedFile(const std::filesystem::path& real);
TTrustFinding CheckTrustedFolder(const std::filesystem::path& folder);

} // namespace quillor
