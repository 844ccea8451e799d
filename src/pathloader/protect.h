#pragma once
// Per-user protection of a stored secret (the proxy password in the .ini): AES-256-GCM with a key
// kept in a file that only the user can read, the result as Base64 text.

#include <filesystem>
#include <optional>
#include <string>

namespace quillor {

// The key file: <user data folder>/proxy.key (created with mode 0600 on first use).
std::filesystem::path ProtectKeyPath();
void SetProtectKeyPath(std::filesystem::path path);

// Base64 text of the protected bytes; throws std::runtime_error when the key cannot be had.
std::string ProtectForUser(const std::string& clear);
// The clear text, or nullopt when the value is not one we protected with this user's key.
std::optional<std::string> UnprotectForUser(const std::string& stored);

} // namespace quillor
