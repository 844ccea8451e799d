/*
 * Tests provider lists, key containers, the certificate store and name decoding through calls that
 * follow the Windows CryptoAPI, down to its error codes. A providers file names folders,
 * FindProvider picks one of them, CreateContainer puts a key there, and TCryptContext opens it and
 * hands out the key once the password is given. The fixture points the user's data folder at a
 * temporary one, so this has to happen before a provider or store is used. Failing calls leave
 * their reason in LastErrorCode, which the tests read before making another call.
 */
#include "common/file_trust.h"
#include "common/folders.h"
#include "platform/certdecode.h"
#include "platform/certstore.h"
#include "platform/keycontainer.h"
#include "platform/lasterror.h"
#include "platform/providers.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <random>

namespace quillor::platform {
namespace {

// Keeps the files of each test under a random temporary folder, so neither the user's own keys nor
// another test's can be seen.
class PlatformTest : public ::testing::Test {
protected:
    std::filesystem::path root;

    void SetUp() override
    {
        root = std::filesystem::temp_directory_path()
            / ("quillor-platform-" + std::to_string(std::random_device {}()));
        std::filesystem::create_directories(root);
        // UserDataDir follows this variable, so the providers file, the default key folder and the
        // store move into the test's folder.
        setenv("XDG_DATA_HOME", root.c_str(), 1);
        // With an empty path set, providers are read from providers.ini in the user's data folder,
        // which is where the tests write theirs.
        SetProvidersFile({});
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // Replaces the whole file. The temporary stream is closed at the end of its statement, so the
    // text is on disk before the next call reads it. The list is read anew on each call, so a test
    // may change the file halfway.
    void Providers(const std::string& text)
    {
        std::filesystem::create_directories(UserDataDir());
        std::ofstream(UserDataDir() / "providers.ini") << text;
    }

    // Gives a new P-256 key and a matching self-signed certificate, valid for an hour. The caller
    // owns the key, and the certificate comes as plain DER bytes.
    static std::pair<TEvpPkeyPtr, std::string> KeyAndCert(const char* cn)
    {
        TEvpPkeyPtr key(EVP_EC_gen("P-256"));
        TX509Ptr cert(X509_new());
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
        X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
        X509_set_pubkey(cert.get(), key.get());
        X509_sign(cert.get(), key.get(), EVP_sha256());
        return {std::move(key), X509ToDer(cert.get())};
    }
};

TEST_F(PlatformTest, ProvidersFileAndItsDefault)
{
    // There is no providers file yet, so the built-in provider alone is listed, with a key folder
    // named after it.
    auto list = InstalledProviders();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Quillor Software CSP");
    EXPECT_EQ(list[0].Type, 80u);
    EXPECT_EQ(list[0].Folder, UserDataDir() / "keys" / "Quillor Software CSP");

    // Of the five sections two remain. One has no type, one has a slash in its name and one has a
    // type that isn't a number, and these are dropped without spoiling the rest. "Third" shows
    // that spaces around the equals sign and hexadecimal are read: 0x50 is 80.
    Providers("; comment\n[First]\nType=75\n[No "
              "type]\nFolder=/x\n[Bad/Name]\nType=80\n[Third]\nType = 0x50\n"
              "Folder=/opt/keys\n[Bad type]\nType=abc\n");
    list = InstalledProviders();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "First");
    EXPECT_EQ(list[1].Type, 80u);
    EXPECT_EQ(list[1].Folder, "/opt/keys");

    std::uint32_t type = 0;
    std::string name;
    // Indexes start at 0, so 1 is the second and last provider. Index 2 fails with the code that
    // tells a caller's loop it has reached the end, not that something broke.
    EXPECT_TRUE(CryptEnumProviders(1, type, name));
    EXPECT_EQ(name, "Third");
    EXPECT_FALSE(CryptEnumProviders(2, type, name));
    EXPECT_EQ(LastErrorCode(), ERROR_NO_MORE_ITEMS);

    TProviderInfo found;
    // An empty name accepts whichever provider has the type, so the failure is about the type.
    // Below, type 75 exists but not under the name "Other", and the code differs to say so.
    EXPECT_FALSE(FindProvider("", 99, found));
    EXPECT_EQ(LastErrorCode(), NTE_PROV_TYPE_NOT_DEF);
    EXPECT_FALSE(FindProvider("Other", 75, found));
    EXPECT_EQ(LastErrorCode(), NTE_KEYSET_NOT_DEF);
    // Provider names match without regard to case.
    EXPECT_TRUE(FindProvider("first", 75, found));
}

// A providers file names the folders keys are read from: one that another user could have written
// is not read (the default provider stands), and the refusal is told.
TEST_F(PlatformTest, AProvidersFileOthersCanWriteIsNotRead)
{
    std::vector<std::string> reports;
    // The reporter holds a reference to the local reports, so it is taken off again at the end of
    // the test, before the vector goes away.
    SetUntrustedFileReporter([&](const std::string& text) { reports.push_back(text); });
    Providers("[Planted]\nType=80\nFolder=/tmp/planted\n");
    const auto file = UserDataDir() / "providers.ini";
    std::filesystem::permissions(
        file, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    auto list = InstalledProviders();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Quillor Software CSP");
    // One refused read gives one report, and it names the file so that the user can find it.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(file.string()), std::string::npos) << reports[0];

    // The same file with the same text is accepted once the permission is gone: the mode is looked
    // at on each read, and the refusal isn't remembered.
    std::filesystem::permissions(
        file, std::filesystem::perms::others_write, std::filesystem::perm_options::remove);
    list = InstalledProviders();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Planted");
    SetUntrustedFileReporter(nullptr);
}

// What a crashed import leaves is no container: it is not listed, and a later import cleans it.
TEST_F(PlatformTest, AnImportsTemporaryFolderIsNoContainer)
{
    Providers("[Soft]\nType=80\n");
    TProviderInfo soft;
    ASSERT_TRUE(FindProvider("Soft", 80, soft));
    // Imitates an import that stopped halfway: a folder with the temporary prefix and an
    // unfinished key in it.
    std::filesystem::create_directories(soft.Folder / ".~quillor-a1B2c3");
    std::ofstream(soft.Folder / ".~quillor-a1B2c3" / "signature.key") << "half a key";
    EXPECT_TRUE(ContainerNames(soft).empty());
    EXPECT_EQ(TCryptContext::Acquire(".~quillor-a1B2c3", "Soft", 80, CRYPT_SILENT), nullptr);
    auto [key, der] = KeyAndCert("Holder");
    // The prefix can't be used for a real container either, as that would be hidden from the list
    // and open to cleaning. The suffix differs from the leftover's, so the refusal isn't for a
    // name already taken.
    EXPECT_FALSE(CreateContainer(soft, ".~quillor-x1y2z3", key.get(), "", der));
    ASSERT_TRUE(CreateContainer(soft, "Key", key.get(), "", der));
    EXPECT_EQ(ContainerNames(soft), std::vector<std::string> {"Key"});
    EXPECT_FALSE(std::filesystem::exists(soft.Folder / ".~quillor-a1B2c3"));
}

TEST_F(PlatformTest, ContainersOpenByNameAndUnlockOnlyWithTheirPassword)
{
    Providers("[Soft]\nType=80\n");
    TProviderInfo soft;
    ASSERT_TRUE(FindProvider("Soft", 80, soft));
    auto [key, der] = KeyAndCert("Holder");
    // The password is a string of raw bytes, and SetSignaturePin below has to be given the same
    // bytes.
    ASSERT_TRUE(
        CreateContainer(soft, "Key One", key.get(), "\xef\xf0\xee\xe1\xe0", der)); // cp1251 bytes
    // An existing container isn't overwritten, since that would destroy its key.
    EXPECT_FALSE(CreateContainer(soft, "Key One", key.get(), "", std::nullopt));
    EXPECT_EQ(LastErrorCode(), NTE_EXISTS);
    // A container's name becomes a folder's name, so separators, dots that mean a folder and
    // control characters are refused. Opening refuses them as creation does, or a name could lead
    // out of the provider's folder.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "x\ny"}) {
        EXPECT_FALSE(CreateContainer(soft, bad, key.get(), "", std::nullopt)) << bad;
        EXPECT_EQ(TCryptContext::Acquire(bad, "Soft", 80, CRYPT_SILENT), nullptr) << bad;
    }
    // The full form is split first, and the container part then has to pass the same rules as a
    // bare name.
    EXPECT_EQ(TCryptContext::Acquire("\\\\.\\Soft\\..", "", 80, CRYPT_SILENT), nullptr);
    EXPECT_EQ(LastErrorCode(), NTE_BAD_KEYSET);

    // Opens the provider without a container, which is enough to enumerate. The empty provider
    // name picks "Soft" by its type.
    auto verify = TCryptContext::Acquire("", "", 80, CRYPT_VERIFYCONTEXT);
    ASSERT_NE(verify, nullptr);
    std::string name;
    // CRYPT_FIRST starts the list and CRYPT_NEXT goes on from there. CRYPT_FQCN puts the provider
    // in front, a form that can be passed back to Acquire.
    ASSERT_TRUE(verify->EnumContainers(CRYPT_FIRST | CRYPT_FQCN, name));
    EXPECT_EQ(name, "\\\\.\\Soft\\Key One");
    EXPECT_FALSE(verify->EnumContainers(CRYPT_NEXT | CRYPT_FQCN, name));
    EXPECT_EQ(LastErrorCode(), ERROR_NO_MORE_ITEMS);

    // With the provider the enumeration gave: its own names open, another provider's do not.
    for (const char* same : {"\\\\.\\Soft\\Key One", "\\\\.\\SOFT\\key one", "Key One"}) {
        const auto opened = TCryptContext::Acquire(same, verify->Provider(), CRYPT_SILENT);
        ASSERT_NE(opened, nullptr) << same;
        // The stored spelling comes back, not the one asked for, though both parts of the name
        // match without regard to case.
        EXPECT_EQ(opened->ContainerName(), "Key One");
    }
    EXPECT_EQ(
        TCryptContext::Acquire("\\\\.\\Other\\Key One", verify->Provider(), CRYPT_SILENT), nullptr);
    EXPECT_EQ(LastErrorCode(), NTE_BAD_KEYSET);

    auto context = TCryptContext::Acquire("\\\\.\\Soft\\KEY ONE", "", 80, CRYPT_SILENT);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->ContainerName(), "Key One");
    // The container was made with a signature key, so the exchange slot is reported empty.
    EXPECT_TRUE(context->HasUserKey(AT_SIGNATURE));
    EXPECT_FALSE(context->HasUserKey(AT_KEYEXCHANGE));
    std::string cert;
    // The certificate can be read before a password is given; the private key below can't.
    EXPECT_TRUE(context->KeyCertificate(AT_SIGNATURE, cert));
    EXPECT_EQ(cert, der);
    EXPECT_EQ(context->PrivateKey(AT_SIGNATURE), nullptr);
    EXPECT_EQ(LastErrorCode(), NTE_PERM);
    // The last of these is the real password without its final byte, so comparing just the
    // beginning would be caught.
    for (const char* wrong : {"", "wrong", "\xef\xf0\xee\xe1"}) {
        EXPECT_FALSE(context->SetSignaturePin(wrong));
        EXPECT_EQ(LastErrorCode(), SCARD_E_INVALID_CHV);
    }
    ASSERT_TRUE(context->SetSignaturePin("\xef\xf0\xee\xe1\xe0"));
    ASSERT_NE(context->PrivateKey(AT_SIGNATURE), nullptr);
    EXPECT_EQ(EVP_PKEY_eq(context->PrivateKey(AT_SIGNATURE), key.get()), 1);

    // The key file is readable by its owner only.
    const auto perms
        = std::filesystem::status(soft.Folder / "Key One" / "signature.key").permissions();
    EXPECT_EQ(perms & std::filesystem::perms::others_read, std::filesystem::perms::none);

    EXPECT_TRUE(DeleteContainer(soft, "Key One"));
    EXPECT_EQ(TCryptContext::Acquire("Key One", "Soft", 80, CRYPT_SILENT), nullptr);
    EXPECT_EQ(LastErrorCode(), NTE_BAD_KEYSET);
}

TEST_F(PlatformTest, PersonalStoreKeepsKeyProviderInformation)
{
    auto store = TCertStore::OpenSystemStore("MY");
    ASSERT_NE(store, nullptr);
    // The store's name also leads to a place on disk, so one that climbs out of the folder is
    // refused.
    EXPECT_EQ(TCertStore::OpenSystemStore("../MY"), nullptr);
    auto [key, der] = KeyAndCert("Store Holder");
    const TKeyProvInfo info {"\\\\.\\Soft\\k", "Soft", 80, 0, 2};
    const auto id = store->Add(der, &info);
    // The id returned is the handle for the later calls; an empty one means that nothing was
    // added, as for the bad input below.
    ASSERT_EQ(id.size(), 40u);
    EXPECT_TRUE(store->Add("not a certificate", nullptr).empty());
    EXPECT_EQ(store->Certificates(), std::vector<std::string> {id});
    TKeyProvInfo read;
    ASSERT_TRUE(store->KeyProvInfo(id, read));
    EXPECT_EQ(read.ContainerName, info.ContainerName);
    EXPECT_EQ(read.ProviderType, 80u);
    std::string bytes;
    EXPECT_TRUE(store->certificate(id, bytes));
    EXPECT_EQ(bytes, der);
    // An id that is really a path must be refused before it gets near the file system.
    EXPECT_FALSE(store->certificate("../../etc/passwd", bytes));
    // The same certificate keeps its id, so this replaces the entry. The old key information must
    // go with it, or the certificate would still point to a container that the caller no longer
    // named.
    store->Add(der, nullptr); // replaced without key information
    EXPECT_FALSE(store->KeyProvInfo(id, read));
    EXPECT_EQ(LastErrorCode(), CRYPT_E_NOT_FOUND);
    EXPECT_TRUE(store->Remove(id));
    EXPECT_TRUE(store->Certificates().empty());
}

TEST(CertDecodeTest, NameNotationsAndQuoting)
{
    TOsslPtr<X509_NAME, X509_NAME_free> name(X509_NAME_new());
    // A set value of 0 starts a new relative name, while -1 joins the entry to the one before it.
    // The notations below show that as " + " in place of the usual separator.
    const auto add = [&](const char* field, const char* value, int set) {
        X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(value), -1, -1, set);
    };
    add("C", "BY", 0);
    add("O", "A, \"B\"", 0);
    add("OU", "x", 0);
    add("2.5.4.41", "y", -1); // same RDN as OU
    std::string text;
    // The flags put a line break between the parts and leave the value with its comma and quotes
    // as it is.
    ASSERT_TRUE(CertNameToStr(name.get(),
        CERT_X500_NAME_STR | CERT_NAME_STR_CRLF_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG, text));
    // The last attribute is printed by number with "OID." in front, as this notation has no short
    // name for it. The notation below uses numbers throughout and so needs no prefix.
    EXPECT_EQ(text, "C=BY\r\nO=A, \"B\"\r\nOU=x + OID.2.5.4.41=y");
    ASSERT_TRUE(CertNameToStr(name.get(), CERT_OID_NAME_STR, text));
    // A value with a comma or quotes is put in quotes and its own are doubled, so A, "B" becomes
    // "A, ""B""". Otherwise its comma would look like the start of the next part.
    EXPECT_EQ(text, "2.5.4.6=BY, 2.5.4.10=\"A, \"\"B\"\"\", 2.5.4.11=x + 2.5.4.41=y");
    ASSERT_TRUE(CertNameToStr(name.get(), CERT_SIMPLE_NAME_STR, text));
    EXPECT_EQ(text, "BY, \"A, \"\"B\"\"\", x + y");

    std::string value;
    // A BMPString has two bytes per character, so its four content bytes come out as two
    // characters. A type that isn't text, or empty input, gives false.
    EXPECT_TRUE(
        DecodeUnicodeAnyString(std::string("\x1e\x04\x04\x10\x04\x11", 6), value)); // BMPString
    EXPECT_EQ(value, "АБ");
    EXPECT_FALSE(DecodeUnicodeAnyString(std::string("\x02\x01\x05", 3), value)); // an INTEGER
    EXPECT_FALSE(DecodeUnicodeAnyString("", value));
}

} // namespace
} // namespace quillor::platform
