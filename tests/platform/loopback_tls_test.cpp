// The agent's own TLS files: made once, private, a chain that verifies, and a CA that may vouch
// for 127.0.0.1 and localhost only and whose key is gone.
#include "common/spawn.h"
#include "platform/loopback_tls.h"
#include "platform/ossl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace quillor;
using namespace quillor::platform;

namespace {

// Reads the bytes unchanged, so two results can be compared exactly. A file that can't be opened
// gives an empty string.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The BIO reads straight from text without copying it, so text must outlive the parse, which ends
// before the return. Gives the first certificate found, or null when there is none.
TX509Ptr PemCertificate(const std::string& text)
{
    const TBioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    return TX509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Reads from text in place, as PemCertificate does; null when it holds no private key that can be
// read.
TEvpPkeyPtr PemKey(const std::string& text)
{
    const TBioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    return TEvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Keeps the set-user, set-group and sticky bits along with the permissions, so a stray special bit
// also fails a comparison with 0700 or 0600. If stat fails, the failure is recorded and the zeroed
// structure gives mode 0.
unsigned ModeOf(const fs::path& path)
{
    struct stat st { };
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Gives each test an empty folder of its own and the openssl program as a second opinion,
// independent of the code under test.
class LoopbackTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test's name keep runs that overlap out of each other's folders.
        m_root = fs::temp_directory_path()
            / ("quillor-tls-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A killed run may have left a folder under a reused process id. CreateLoopbackTlsFiles
        // makes nothing where its files already exist, so leftovers would fail the tests.
        fs::remove_all(m_root);
        fs::create_directories(m_root);
    }
    void TearDown() override { fs::remove_all(m_root); }

    // An openssl CLI run in the test folder; its exit status.
    int Openssl(std::vector<std::string> args, std::string* output = nullptr)
    {
        // The list was passed by value, so putting the program's name in front doesn't change the
        // caller's.
        args.insert(args.begin(), "openssl");
        const TProgramResult result = RunProgram(args);
        if (output != nullptr) {
            *output = result.Output;
        }
        return result.ExitCode;
    }

    // A CA made by the openssl CLI with the extensions given ("-addext" values).
    fs::path MakeCa(const std::string& name, const std::vector<std::string>& extensions)
    {
        // "-nodes" leaves the key without a password, as there is nobody to answer a prompt.
        std::vector<std::string> args = {"req", "-x509", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout",
            (m_root / (name + ".key")).string(), "-out", (m_root / (name + ".pem")).string()};
        for (const std::string& extension : extensions) {
            args.push_back("-addext");
            args.push_back(extension);
        }
        // Without this check, a CA that openssl failed to write would look like a refused one in
        // the cases that expect a refusal.
        EXPECT_EQ(Openssl(args), 0) << name;
        return m_root / (name + ".pem");
    }

    fs::path m_root;
};

} // namespace

TEST_F(LoopbackTls, MadeOnceInAPrivateFolderAndNeverReplaced)
{
    // None of these three levels exists yet, so the call has to make the parent folders as well.
    const fs::path folder = m_root / "data" / "Zarvel" / "Quillor";
    ASSERT_TRUE(CreateLoopbackTlsFiles(folder));
    EXPECT_EQ(ModeOf(folder), 0700u);
    const std::vector<std::string> names
        = {kLoopbackCertificateFile, kLoopbackChainFile, kLoopbackKeyFile};
    std::vector<std::string> before;
    for (const std::string& name : names) {
        EXPECT_EQ(ModeOf(folder / name), 0600u) << name;
        // Kept in the order of names, so that the second loop can compare by index.
        before.push_back(ReadFile(folder / name));
    }
    // Only the three files and the makers' lock: no temporary left, no CA key written.
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(folder)) {
        listed.push_back(entry.path().filename().string());
    }
    // A directory iterator promises no order, so the names are sorted before they are compared.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed,
        (std::vector<std::string> {
            ".tls.lock", "hostcert.cer", "hostcertinter.cer", "hostkey.pem"}));

    // False means that nothing was made. The contents are then compared, since a new pair would
    // differ from the old one even with the same names and modes.
    EXPECT_FALSE(CreateLoopbackTlsFiles(folder));
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(ReadFile(folder / names[i]), before[i]) << names[i];
    }
}

TEST_F(LoopbackTls, APartialSetIsLeftAsItIs)
{
    // A certificate alone (a key lost, or a package half unpacked) is not "none": no new pair
    // is made over it, and the agent's start then reports the missing file.
    std::ofstream(m_root / kLoopbackCertificateFile) << "mine";
    EXPECT_FALSE(CreateLoopbackTlsFiles(m_root));
    EXPECT_EQ(ReadFile(m_root / kLoopbackCertificateFile), "mine");
    // Neither missing file is filled in: a new key would not match the certificate that is already
    // there.
    EXPECT_FALSE(fs::exists(m_root / kLoopbackKeyFile));
    EXPECT_FALSE(fs::exists(m_root / kLoopbackChainFile));
}

TEST_F(LoopbackTls, ChainVerifiesForTheLoopbackNamesAndTheKeyIsTheHostsOnly)
{
    ASSERT_TRUE(CreateLoopbackTlsFiles(m_root));
    const std::string ca = (m_root / kLoopbackChainFile).string();
    const std::string host = (m_root / kLoopbackCertificateFile).string();
    std::string output;
    // The new chain file is the only trust anchor named, and the purpose check asks whether the
    // host certificate may serve TLS. The address and the DNS name are verified in separate runs
    // because they are matched against different kinds of name.
    EXPECT_EQ(
        Openssl({"verify", "-CAfile", ca, "-purpose", "sslserver", "-verify_ip", "127.0.0.1", host},
            &output),
        0)
        << output;
    EXPECT_EQ(Openssl({"verify", "-CAfile", ca, "-purpose", "sslserver", "-verify_hostname",
                          "localhost", host},
                  &output),
        0)
        << output;
    // A name outside the two must fail, which shows that the passes above don't come from a check
    // that accepts everything.
    EXPECT_NE(Openssl({"verify", "-CAfile", ca, "-verify_hostname", "example.com", host}), 0);
    EXPECT_EQ(LoopbackCaFileProblem(ca), std::nullopt);
    // rfind with position 0 can match only at the start, so this tests for a prefix; the rest of
    // the name is left open.
    EXPECT_NE(CertificateCommonName(ReadFile(ca)).rfind("Quillor local CA ", 0), std::string::npos);

    // The one private key in the folder belongs to the host certificate, not to the CA.
    const TEvpPkeyPtr key = PemKey(ReadFile(m_root / kLoopbackKeyFile));
    const TX509Ptr hostCert = PemCertificate(ReadFile(host));
    const TX509Ptr caCert = PemCertificate(ReadFile(ca));
    ASSERT_TRUE(key && hostCert && caCert);
    EXPECT_EQ(X509_check_private_key(hostCert.get(), key.get()), 1);
    // The same key must not fit the CA, or whoever reads the host's key could sign further
    // certificates with it.
    EXPECT_NE(X509_check_private_key(caCert.get(), key.get()), 1);
    for (const auto& entry : fs::directory_iterator(m_root)) {
        if (entry.path().filename() != kLoopbackKeyFile) {
            // The words are common to the PEM headers of the various private key kinds, so a key
            // would be found whatever its type.
            EXPECT_EQ(ReadFile(entry.path()).find("PRIVATE KEY"), std::string::npos)
                << entry.path();
        }
    }
}

TEST_F(LoopbackTls, OnlyACaLimitedToTheLoopbackNamesPasses)
{
    // The full mask narrows the permitted range to the single address 127.0.0.1. Both names are in
    // one critical extension, which a verifier must not skip.
    const std::string limited = "nameConstraints=critical,permitted;IP:127.0.0.1/255.255.255.255,"
                                "permitted;DNS:localhost";
    const std::string ca = "basicConstraints=critical,CA:TRUE";
    // The name serves as the file name, the CA's common name and the label of a failure, so it
    // must be unique among the cases.
    struct TCase {
        std::string name;
        std::vector<std::string> Extensions;
        bool Passes;
    };
    const std::vector<TCase> cases = {
        {"limited", {ca, limited}, true},
        {"unconstrained", {ca}, false},
        {"not-critical",
            {ca, "nameConstraints=permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost"},
            false},
        {"dns-only", {ca, "nameConstraints=critical,permitted;DNS:localhost"}, false},
        {"ip-only", {ca, "nameConstraints=critical,permitted;IP:127.0.0.1/255.255.255.255"}, false},
        {"wider-ip",
            {ca,
                "nameConstraints=critical,permitted;IP:127.0.0.0/"
                "255.0.0.0,permitted;DNS:localhost"},
            false},
        {"more-names", {ca, limited + ",permitted;DNS:example.com"}, false},
        {"not-a-ca", {"basicConstraints=critical,CA:FALSE", limited}, false},
    };
    for (const TCase& test : cases) {
        const fs::path file = MakeCa(test.name, test.Extensions);
        // The function returns a problem, or nullopt for a CA it accepts, hence the negation.
        EXPECT_EQ(!LoopbackCaFileProblem(file).has_value(), test.Passes) << test.name;
    }
    // Text that doesn't parse and a file that doesn't exist have to come back as problems; nullopt
    // here would read as approval.
    EXPECT_TRUE(LoopbackCaProblem("not a certificate").has_value());
    EXPECT_TRUE(LoopbackCaFileProblem(m_root / "missing.pem").has_value());
}
