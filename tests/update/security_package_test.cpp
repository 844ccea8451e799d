#include "update/security_package.h"

#include "update/package_fixture.h"

#include <gtest/gtest.h>

using namespace quillor;
using namespace quillor::test;

namespace {

TEST(SecurityPackage, OnlyRootLevelCertificateFilesAreWritten)
{
    TTempDir dir;
    const auto folder = dir.Path() / "tls";
    std::filesystem::create_directories(folder / "sub");
    WriteText(folder / "hostcert.cer", "old cert");
    WriteText(folder / "hostkey.pem", "old key");
    const std::string zip = MakeZip({{"readme.txt", "hello"}, {"hostkey.pem", "new key"},
        {"hostcert.cer", "new cert"}, {"../x.pem", "escape"}, {"sub/y.cer", "nested"},
        {"/abs.pem", "abs"}, {"..\\z.cer", "windows escape"}, {"HOSTCERTINTER.CER", "chain"}});

    const auto replaced = UnpackSecurityPackage(Base64Encode(zip), folder);

    EXPECT_EQ(ReadText(folder / "hostcert.cer"), "new cert");
    EXPECT_EQ(ReadText(folder / "hostkey.pem"), "new key");
    EXPECT_EQ(ReadText(folder / "HOSTCERTINTER.CER"), "chain");
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "x.pem"));
    EXPECT_FALSE(std::filesystem::exists(folder / "readme.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder / "sub" / "y.cer"));
    EXPECT_FALSE(std::filesystem::exists("/abs.pem"));
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.insert(e.path().filename().string());
    }
    EXPECT_EQ(
        names, (std::set<std::string> {"hostcert.cer", "hostkey.pem", "HOSTCERTINTER.CER", "sub"}));
    // Certificates first, then keys (who may read them: security_package_modes_test.cpp).
    ASSERT_EQ(replaced.size(), 3u);
    EXPECT_EQ(replaced[2].Path.filename(), "hostkey.pem");

    RestoreReplacedFiles(replaced);
    EXPECT_EQ(ReadText(folder / "hostcert.cer"), "old cert");
    EXPECT_EQ(ReadText(folder / "hostkey.pem"), "old key");
    EXPECT_FALSE(std::filesystem::exists(folder / "HOSTCERTINTER.CER"));
}

TEST(SecurityPackage, BrokenPackagesFailAndChangeNothing)
{
    TTempDir dir;
    WriteText(dir.Path() / "hostcert.cer", "old");
    const std::vector<std::pair<std::string, std::string>> cases {
        {"not base64 !!!", "не является текстом Base64"},
        {Base64Encode("plain bytes, not an archive"), "не является архивом ZIP"},
        {Base64Encode(MakeZip({{"hostcert.cer", "new"}}).substr(0, 40)), "не является архивом ZIP"},
    };
    for (const auto& [package, message] : cases) {
        try {
            UnpackSecurityPackage(package, dir.Path());
            ADD_FAILURE() << "must fail: " << package;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
        EXPECT_EQ(ReadText(dir.Path() / "hostcert.cer"), "old");
    }
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        names.insert(e.path().filename().string());
    }
    EXPECT_EQ(names, std::set<std::string> {"hostcert.cer"}); // no temporary file left
}

// Every way an unpacking can fail once it has begun: nothing is replaced, or everything replaced is
// put back, so that the next start never meets a new certificate beside an old key.
TEST(SecurityPackage, AFailureLeavesEveryFileAsItWas)
{
    const std::string newCert = "-----BEGIN CERTIFICATE-----new certificate";
    const std::string newKey = "-----BEGIN PRIVATE KEY-----new key";
    // The stored key entry with one byte changed after the archive was made: its CRC no longer
    // matches.
    std::string corrupted = MakeZip(
        {{"hostcert.cer", newCert}, {"hostcertinter.cer", "new chain"}, {"hostkey.pem", newKey}},
        true);
    corrupted[corrupted.find("new key")] = 'N';
    const struct {
        const char* name;
        std::string Zip;
        bool KeyIsAFolder; // the key cannot be replaced: writing it fails
        const char* message;
    } cases[] = {
        {"corrupted entry", corrupted, false, "hostkey.pem"},
        {"oversized key",
            MakeZip({{"hostcert.cer", newCert}, {"hostcertinter.cer", "new chain"},
                {"hostkey.pem", std::string((16u << 20) + 1, 'k')}}),
            false, "hostkey.pem"},
        {"key not writable",
            MakeZip({{"hostcert.cer", newCert}, {"hostcertinter.cer", "new chain"},
                {"hostkey.pem", newKey}}),
            true, "hostkey.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTempDir dir;
        WriteText(dir.Path() / "hostcert.cer", "old cert");
        if (c.KeyIsAFolder) {
            std::filesystem::create_directories(dir.Path() / "hostkey.pem" / "inside");
        } else {
            WriteText(dir.Path() / "hostkey.pem", "old key");
        }
        try {
            UnpackSecurityPackage(Base64Encode(c.Zip), dir.Path());
            ADD_FAILURE() << "must fail";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(ReadText(dir.Path() / "hostcert.cer"), "old cert");
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
            names.insert(e.path().filename().string());
        }
        EXPECT_EQ(names, (std::set<std::string> {"hostcert.cer", "hostkey.pem"}));
        if (!c.KeyIsAFolder) {
            EXPECT_EQ(ReadText(dir.Path() / "hostkey.pem"), "old key");
        }
    }
}

} // namespace
