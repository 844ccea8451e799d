#pragma once
// SoftHSM2 for the token tests: a token folder of the test's own (SOFTHSM2_CONF) and a p11-kit
// configuration of its own (QUILLOR_P11KIT_CONFIG), so nothing of the machine's is seen; both
// variables are restored by the destructor. Tokens are made and removed with softhsm2-util.
#include "platform/ossl.h"

#include <filesystem>
#include <string>

namespace quillor::test {

inline constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr const char* kTokenPin = "1234";

class TSoftHsm {
public:
    TSoftHsm();
    ~TSoftHsm();
    TSoftHsm(const TSoftHsm&) = delete;
    TSoftHsm& operator=(const TSoftHsm&) = delete;

    // Whether SoftHSM2 and its tool are installed.
    static bool Available();

    const std::filesystem::path& Root() const { return m_root; }
    std::filesystem::path ConfigFile() const { return m_root / "softhsm2.conf"; }

    // A fresh token in a free slot.
    void InitToken(const std::string& label, const std::string& userPin = kTokenPin) const;
    void DeleteToken(const std::string& label) const;
    // Registers a module with this fixture's p11-kit configuration.
    void RegisterModule(const std::string& name, const std::filesystem::path& module) const;
    // A copy of the SoftHSM2 module under another file name: a second module of its own.
    std::filesystem::path CopyOfModule(const std::string& name) const;

private:
    std::filesystem::path m_root;
    std::string m_oldConf;
    std::string m_oldConfigHome;
    bool m_hadConf = false;
    bool m_hadConfigHome = false;
};

// An RSA key of that size and a self-signed certificate (sha256WithRSAEncryption) with that
// common name.
struct TRsaCert {
    platform::TEvpPkeyPtr Key;
    platform::TX509Ptr Cert;
    std::string Der;
};
TRsaCert MakeRsaCert(const std::string& commonName, int bits = 2048);

} // namespace quillor::test
