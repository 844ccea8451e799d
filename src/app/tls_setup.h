#pragma once
// The first start of an agent that takes its TLS files from the user's data folder: with none
// there yet, it makes its own loopback certificate and CA, so that no script has to run first.

#include <filesystem>

namespace quillor {

// Makes the three files when the certificate is to come from the data folder and none of the
// three exists there; logs what it made. Throws (with a Russian reason) when they cannot be made.
void PrepareLoopbackTlsFiles(
    const std::filesystem::path& certificateFile, const std::filesystem::path& dataDir);

} // namespace quillor
