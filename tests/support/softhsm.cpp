#include "support/softhsm.h"

#include "support/testcerts.h"
#include "token/token_modules.h"

#include <cstdlib>
#include <fstream>
#include <openssl/rsa.h>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace quillor::test {

namespace {

void Remember(const char* name, std::string& value, bool& had)
{
    if (const char* old = std::getenv(name)) {
        value = old;
        had = true;
    }
}

void Restore(const char* name, const std::string& value, bool had)
{
    if (had) {
        setenv(name, value.c_str(), 1);
    } else {
        unsetenv(name);
    }
}

void RunOrThrow(const std::string& commandLine)
{
    const auto [code, output] = Run(commandLine + " 2>&1");
    if (code != 0) {
        throw std::runtime_error(commandLine + " failed: " + output);
    }
}

} // namespace

bool TSoftHsm::Available()
{
    return std::filesystem::exists(kSoftHsmModule) && Run("command -v softhsm2-util").first == 0;
}

TSoftHsm::TSoftHsm()
{
    std::random_device rd;
    m_root = std::filesystem::temp_directory_path() / ("quillor-softhsm-" + std::to_string(rd()));
    std::filesystem::create_directories(m_root / "tokens");
    std::filesystem::create_directories(m_root / "p11-kit" / "modules");
    std::ofstream(ConfigFile()) << "directories.tokendir = " << (m_root / "tokens").string()
                                << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    // A p11-kit configuration of its own: the machine's registered modules stay out of the tests.
    std::ofstream(m_root / "p11-kit" / "pkcs11.conf") << "user-config: none\n";
    Remember("SOFTHSM2_CONF", m_oldConf, m_hadConf);
    Remember(token::kP11KitConfigVariable, m_oldConfigHome, m_hadConfigHome);
    setenv("SOFTHSM2_CONF", ConfigFile().c_str(), 1);
    setenv(token::kP11KitConfigVariable, (m_root / "p11-kit").c_str(), 1);
}

TSoftHsm::~TSoftHsm()
{
    Restore("SOFTHSM2_CONF", m_oldConf, m_hadConf);
    Restore(token::kP11KitConfigVariable, m_oldConfigHome, m_hadConfigHome);
    std::error_code ec;
    if (!std::getenv("QUILLOR_KEEP_TEST_DATA")) {
        std::filesystem::remove_all(m_root, ec);
    }
}

void TSoftHsm::InitToken(const std::string& label, const std::string& userPin) const
{
    RunOrThrow("softhsm2-util --init-token --free --label '" + label + "' --so-pin 87654321 --pin '"
        + userPin + "'");
}

void TSoftHsm::DeleteToken(const std::string& label) const
{
    RunOrThrow("softhsm2-util --delete-token --token '" + label + "'");
}

void TSoftHsm::RegisterModule(const std::string& name, const std::filesystem::path& module) const
{
    std::ofstream(m_root / "p11-kit" / "modules" / (name + ".module"))
        << "module: " << module.string() << "\n";
}

std::filesystem::path TSoftHsm::CopyOfModule(const std::string& name) const
{
    const auto copy = m_root / (name + ".so");
    std::filesystem::copy_file(kSoftHsmModule, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    return copy;
}

TRsaCert MakeRsaCert(const std::string& commonName, int bits)
{
    TRsaCert result;
    result.Key.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
    result.Cert.reset(X509_new());
    if (!result.Key || !result.Cert) {
        throw std::runtime_error("RSA key generation failed");
    }
    X509* cert = result.Cert.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
        reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, result.Key.get());
    if (X509_sign(cert, result.Key.get(), EVP_sha256()) <= 0) {
        throw std::runtime_error("X509_sign failed");
    }
    result.Der = platform::X509ToDer(cert);
    return result;
}

} // namespace quillor::test
