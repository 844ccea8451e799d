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

struct NameEntry {
    std::string oid;
    std::string value; // UTF-8
};

struct ExtensionSpec {
    std::string oid;
    std::string valueDer;
    bool critical = false;
};

struct CertSpec {
    std::vector<NameEntry> subject;
    std::vector<NameEntry> issuer {{"2.5.4.3", "Test CA"}, {"2.5.4.10", "Test Authority"}};
    std::string serial = std::string("\x01\x02\x03", 3); // big-endian content octets
    std::vector<ExtensionSpec> extensions;
    long notBefore = 0; // seconds from now
    long notAfter = 365L * 24 * 3600;
    // Fixed bounds (seconds since the epoch, UTC) in place of the two above, when not 0.
    std::time_t notBeforeAt = 0;
    std::time_t notAfterAt = 0;
};

struct TestCert {
    platform::EvpPkeyPtr key;
    platform::X509Ptr cert;
    std::string der;
};

// An EC P-256 key and a certificate signed with it (ecdsa-with-SHA256).
TestCert makeCert(const CertSpec& spec);
// DER of a UTF8String value.
std::string utf8StringDer(const std::string& text);
// DER of a key-usage bit string (digitalSignature + nonRepudiation).
std::string keyUsageDer();

// A fresh XDG data folder for the process (set in the environment), removed by the destructor.
class TempDataHome {
public:
    TempDataHome();
    ~TempDataHome();
    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path userData() const;
    void writeProviders(const std::string& text) const;

private:
    std::filesystem::path m_root;
};

std::string writeTempFile(const std::filesystem::path& path, const std::string& bytes);
// Runs a shell command line, returns its exit code and standard output.
std::pair<int, std::string> run(const std::string& commandLine);

} // namespace quillor::test
