#pragma once
// The agent's own TLS files for its HTTPS port on a person's machine: a small CA that may vouch
// only for 127.0.0.1 and localhost (X.509 name constraints) and the loopback certificate it signs.
// The CA's private key exists only while it signs and is never written, so not even a copy of the
// folder lets anyone vouch for another site. Browsers are told to trust the CA (BrowserTrust),
// never an unconstrained one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillor::platform {

inline constexpr const char* kLoopbackCertificateFile = "hostcert.cer";
inline constexpr const char* kLoopbackChainFile = "hostcertinter.cer";
inline constexpr const char* kLoopbackKeyFile = "hostkey.pem";

// Creates the three files in the folder (made 0700 when missing; the files 0600) when none of them
// exists; true when it made them, false when any existed (then nothing is touched: a set the
// security package or the person put there is never replaced). Two processes that start at once
// make one set. Throws std::runtime_error with a Russian reason on failure.
bool CreateLoopbackTlsFiles(const std::filesystem::path& folder);

// Why the CA certificate (PEM or DER) could vouch for more than 127.0.0.1 and localhost: it is not
// a CA, or it lacks critical name constraints that permit exactly those two names. Nothing when it
// is limited to them.
std::optional<std::string> LoopbackCaProblem(std::string_view certificate);
// The same for a file; a file that cannot be read is a problem too.
std::optional<std::string> LoopbackCaFileProblem(const std::filesystem::path& path);

// The certificate (PEM or DER) as PEM text and its SHA-256 in upper-case hex (empty when it is not
// a certificate).
std::string CertificatePem(std::string_view certificate);
std::string CertificateSha256(std::string_view certificate);
// The certificate's subject common name, or empty.
std::string CertificateCommonName(std::string_view certificate);

} // namespace quillor::platform
