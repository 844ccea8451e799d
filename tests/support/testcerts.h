#pragma once
// Test fixtures: certificates and keys made with OpenSSL, and a private user data folder with its
// own providers file, key containers and personal store.
#include "platform/ossl.h"

#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quillor::test {

struct TNameEntry {
    std::string oid;
    std::string Value; // UTF-8
};

struct TExtensionSpec {
    std::string oid;
    std::string ValueDer;
    bool Critical = false;
};

struct TCertSpec {
    std::vector<TNameEntry> Subject;
    std::vector<TNameEntry> Issuer {{"2.5.4.3", "Test CA"}, {"2.5.4.10", "Test Authority"}};
    std::string Serial = std::string("\x01\x02\x03", 3); // big-endian content octets
    std::vector<TExtensionSpec> Extensions;
    long NotBefore = 0; // seconds from now
    long NotAfter = 365L * 24 * 3600;
    // Fixed bounds (seconds since the epoch, UTC) in place of the two above, when not 0.
    std::time_t NotBeforeAt = 0;
    std::time_t NotAfterAt = 0;
};

struct TTestCert {
    platform::TEvpPkeyPtr Key;
    platform::TX509Ptr Cert;
    std::string Der;
};

// An EC P-256 key and a certificate signed with it (ecdsa-with-SHA256).
TTestCert MakeCert(const TCertSpec& spec);
// DER of a UTF8String value.
std::string Utf8StringDer(const std::string& text);
// DER of a key-usage bit string (digitalSignature + nonRepudiation).
std::string KeyUsageDer();

// A fresh XDG data folder for the process (set in the environment), removed by the destructor.
class TTempDataHome {
public:
    TTempDataHome();
    ~TTempDataHome();
    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path UserData() const;
    void WriteProviders(const std::string& text) const;

private:
    std::filesystem::path m_root;
};

std::string WriteTempFile(const std::filesystem::path& path, const std::string& bytes);
// Runs a shell command line, returns its exit code and standard output.
std::pair<int, std::string> Run(const std::string& commandLine);

} // namespace quillor::test
