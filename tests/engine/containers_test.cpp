/*
 * Tests how the engine finds providers, lists key containers and signs with them, using a
 * temporary home folder in place of an installed system. A test writes the provider file, creates
 * containers and store entries through the platform functions, and then looks at them through the
 * engine. The provider file must be written first, because containers are created for a provider
 * looked up in it. Signatures are checked with the openssl command line tool, failures by their
 * code, symbolic name or text.
 */
#include "common/text.h"
#include "engine/simplesignverify.h"
#include "platform/certstore.h"
#include "platform/keycontainer.h"
#include "support/closed_port.h"
#include "support/testcerts.h"

#include <arpa/inet.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillor {
namespace {

using platform::TProviderInfo;

// Gives each test a home folder of its own with three providers, and an engine whose CryptoService
// port is closed. The helpers work on the platform layer, so the engine under test does not take
// part in preparing its own data.
class ContainersTest : public ::testing::Test {
protected:
    test::TTempDataHome m_home;
    TSimpleSignVerify m_engine;
    const test::TClosedPort m_cryptoService; // CryptoService is not running

    void SetUp() override
    {
        m_home.WriteProviders(
            "[Software One]\nType=80\n[Platform Own]\nType=12\n[Second Soft]\nType=81\n");
        m_engine.CryptoPort = m_cryptoService.port();
        m_engine.CryptoSendTimeOut = 5;
        m_engine.CryptoReciveTimeOut = 5;
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a provider
    // that is not found is reported and a default one returned.
    TProviderInfo Provider(const std::string& name, std::uint32_t type)
    {
        TProviderInfo info;
        EXPECT_TRUE(platform::FindProvider(name, type, info));
        return info;
    }

    // Makes a new key and certificate for the holder and stores the key, with or without the
    // certificate beside it. The password is stored as code page bytes, while tests pass the
    // engine the UTF-8 text, so the engine has to convert it the same way. The certificate is
    // returned so that a test can also put it in the store.
    test::TTestCert AddContainer(const TProviderInfo& provider, const std::string& name,
        const std::string& holder, const std::string& password, bool certInContainer)
    {
        auto cert = test::MakeCert({.Subject = {{"2.5.4.3", holder}}});
        EXPECT_TRUE(platform::CreateContainer(provider, name, cert.Key.get(), Utf8ToAnsi(password),
            certInContainer ? std::optional<std::string>(cert.Der) : std::nullopt));
        return cert;
    }

    // Adds the certificate together with a link to its key. The engine matches a store certificate
    // to a container by this name and provider type.
    void AddToStore(const test::TTestCert& cert, const std::string& fqcn, std::uint32_t type)
    {
        auto store = platform::TCertStore::OpenSystemStore("MY");
        platform::TKeyProvInfo info {fqcn, "", type, 0, 2};
        EXPECT_FALSE(store->Add(cert.Der, &info).empty());
    }

    std::vector<std::string> Names(const TContainerList& list)
    {
        std::vector<std::string> result;
        for (std::size_t i = 0; i < list.Count(); ++i) {
            result.push_back(list.Name(i));
        }
        return result;
    }
};

TEST_F(ContainersTest, DiscoveryKeepsProviderTypesAbove24)
{
    // Type 12 is left out, as it is not above 24.
    EXPECT_EQ(m_engine.GetCryptoProvidersType(), (ArrayofProvidersType {80, 81}));
    EXPECT_TRUE(m_engine.IsAvestChecked());
    EXPECT_FALSE(m_engine.IsAvestExists());

    m_home.WriteProviders(
        "[x avest csp bel]\nType=421\n[Other]\nType=423\n[Twin]\nType=423\n[Base]\nType=1\n");
    TSimpleSignVerify avest;
    avest.AvestLibraryName = (m_home.root() / "no-such-library.so").string();
    // Type 423 appears twice because two providers have it; this list is not reduced to distinct
    // types. Type 1 is dropped.
    EXPECT_EQ(avest.GetCryptoProvidersType(), (ArrayofProvidersType {421, 423, 423}));
    EXPECT_TRUE(avest.IsAvestExists());
    EXPECT_TRUE(avest.IsAvestBelProExists());
    EXPECT_FALSE(avest.IsAvestBound()); // a missing library is no error

    m_home.WriteProviders("[Base]\nType=1\n");
    TSimpleSignVerify platformOnly;
    EXPECT_TRUE(platformOnly.GetCryptoProvidersType().empty());
}

// Five containers cover the places a certificate can be: in the container, in the store, in both,
// or nowhere. Each list mode is then checked for exactly the names it should give, in order.
TEST_F(ContainersTest, ListModesStorePassAndOrder)
{
    const auto one = Provider("Software One", 80);
    const auto two = Provider("Second Soft", 81);
    AddContainer(one, "a-cont", "Holder A", "", true); // certificate in the container
    const auto b = AddContainer(one, "b-store", "Holder B", "", false); // only in the store
    const auto c = AddContainer(one, "c-both", "Holder C", "", true); // in both
    AddContainer(one, "d-none", "Holder D", "", false); // no certificate anywhere
    AddContainer(two, "e-growing-name-of-some-length", "Holder E", "", true);
    AddToStore(b, platform::MakeFqcn("Software One", "B-STORE"), 80); // case-insensitive match
    AddToStore(c, platform::MakeFqcn("Software One", "c-both"), 80);
    const auto stray = test::MakeCert({.Subject = {{"2.5.4.3", "Stray"}}});
    // The name fits "d-none" but the type is 81 instead of 80, so the link must not count and the
    // container stays without a certificate.
    AddToStore(stray, platform::MakeFqcn("Software One", "d-none"), 81); // wrong provider type

    const auto fq
        = [](const char* provider, const char* name) { return platform::MakeFqcn(provider, name); };
    TContainerList list;
    // Four of the five remain; "d-none" is left out. The order goes provider by provider, not by
    // name over the whole list: "Second Soft" stands last although it sorts before "Software One".
    m_engine.GetContainerList(list, coListWithCert);
    EXPECT_EQ(Names(list),
        (std::vector<std::string> {fq("Software One", "a-cont"), fq("Software One", "b-store"),
            fq("Software One", "c-both"), fq("Second Soft", "e-growing-name-of-some-length")}));
    const auto* storeOnly = list.Object(1);
    EXPECT_TRUE(storeOnly->IsCertInStor());
    EXPECT_FALSE(storeOnly->IsCertInCont());
    // Compares the beginning only, since the validity dates that follow depend on when the
    // certificate was made.
    EXPECT_EQ(storeOnly->CertData().CertName.rfind("Holder B  (Holder B) на период с ", 0), 0u)
        << storeOnly->CertData().CertName;
    const auto* both = list.Object(2);
    EXPECT_TRUE(both->IsCertInStor());
    // With a certificate in both places, the name from the container is the one shown.
    EXPECT_EQ(both->CertData().CertName, both->CertContName());
    EXPECT_EQ(both->ContainerName(), "c-both");
    EXPECT_EQ(both->ProviderName(), "Software One");
    EXPECT_EQ(both->ProviderType(), 80u);
    EXPECT_TRUE(both->IsPasswordSet());
    EXPECT_EQ(both->KeySpecification(), 2u);

    // This mode looks at the container alone: "b-store" is listed although the store has its
    // certificate, so it appears in this list and in the previous one.
    m_engine.GetContainerList(list, coListWithoutCert); // the same list again: refilled
    EXPECT_EQ(Names(list),
        (std::vector<std::string> {fq("Software One", "b-store"), fq("Software One", "d-none")}));

    m_engine.GetContainerList(list, coListAll);
    EXPECT_EQ(list.Count(), 5u);

    // Together with the two names of the coListWithoutCert mode, these three make up all five
    // containers.
    m_engine.GetContainerList(list, coListOnlyContainerCert);
    EXPECT_EQ(Names(list),
        (std::vector<std::string> {fq("Software One", "a-cont"), fq("Software One", "c-both"),
            fq("Second Soft", "e-growing-name-of-some-length")}));

    // Starts as true so that the false below must come from the call.
    bool live = true;
    std::string message;
    m_engine.CheckIsCryptoServiceLive(live, message);
    EXPECT_FALSE(live);
    EXPECT_FALSE(message.empty());
}

// Two providers of one type each list their own containers once; a folder that holds no key, or
// a hidden one, is passed over without hiding the containers sorted after it. (Before: the first
// provider was listed twice and the second never; "aa-empty" ended its provider's listing.)
TEST_F(ContainersTest, EveryProviderOfATypeListsItsOwnAndStrayFoldersHideNothing)
{
    // Separate folders let each provider see its own containers only, so a container listed under
    // the wrong provider would show.
    m_home.WriteProviders("[Alpha]\nType=80\nFolder=" + (m_home.root() / "alpha").string()
        + "\n[Beta]\nType=80\nFolder=" + (m_home.root() / "beta").string() + "\n");
    AddContainer(Provider("Alpha", 80), "k-alpha", "Holder A", "", true);
    AddContainer(Provider("Beta", 80), "k-beta", "Holder B", "", true);
    // The name sorts before "k-alpha", so a listing that ended at this folder would lose the
    // container behind it.
    std::filesystem::create_directories(m_home.root() / "alpha" / "aa-empty");
    std::filesystem::create_directories(m_home.root() / "alpha" / ".cache");
    std::vector<std::string> debug;
    m_engine.OnDebug = [&debug](const std::string& text) { debug.push_back(text); };

    TContainerList list;
    m_engine.GetContainerList(list, coListAll);
    EXPECT_EQ(Names(list),
        (std::vector<std::string> {
            platform::MakeFqcn("Alpha", "k-alpha"), platform::MakeFqcn("Beta", "k-beta")}));
    // One message for two stray folders: the empty one is named in the log, the hidden one is
    // passed over silently.
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_NE(debug[0].find("aa-empty"), std::string::npos) << debug[0];

    TContainerInfo info;
    // Both providers have type 80, so the right one can be found only by the provider name within
    // the container's full name.
    m_engine.GetContainerInfo(platform::MakeFqcn("Beta", "k-beta"), info, 80);
    EXPECT_EQ(info.ProviderName(), "Beta");
    EXPECT_NE(info.CertData().CertName.find("Holder B"), std::string::npos);
}

TEST_F(ContainersTest, AvestTypes422And423ListOnceUnder423)
{
    // Both providers use the same folder, so the one container made below is visible to each and
    // could be listed twice.
    m_home.WriteProviders("[Avest CSP Bel]\nType=422\nFolder=" + (m_home.root() / "avest").string()
        + "\n[Avest CSP Bel Pro]\nType=423\nFolder=" + (m_home.root() / "avest").string() + "\n");
    m_engine.AvestLibraryName = "libnothing-here.so";
    AddContainer(Provider("Avest CSP Bel Pro", 423), "k1", "Holder", "", true);
    TContainerList list;
    m_engine.GetContainerList(list, coListWithCert);
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.Object(0)->ProviderType(), 423u);
}

TEST_F(ContainersTest, SignByCertFindsTheStoreCertificateAndNeedsTheNationalHash)
{
    // The certificate is kept out of the container, so the store is the only place to find it.
    const auto cert
        = AddContainer(Provider("Software One", 80), "by-cert", "Store Signer", "pw", false);
    AddToStore(cert, platform::MakeFqcn("Software One", "by-cert"), 80);
    std::string signature;
    // Found by a part of the subject in any case; the national hash is unknown on this platform.
    try {
        // The password is right, and the call gets as far as the hash. With a wrong password,
        // further down, the password error comes instead, so the key is opened before the hash is
        // looked up.
        m_engine.SignByCert("store sig", "pw", "data", signature, nullptr);
        FAIL();
    } catch (const ECryptoError& e) {
        EXPECT_EQ(e.ErrorMessage, "CRYPT_E_UNKNOWN_ALGO");
    }
    try {
        m_engine.SignByCert("pw", "pw", "data", signature, nullptr); // "pw" is in no subject
        FAIL();
    } catch (const ECryptoError& e) {
        EXPECT_EQ(e.ErrorMessage, "CRYPT_E_NOT_FOUND");
    }
    try {
        m_engine.SignByCert("Store Signer", "wrong", "data", signature, nullptr);
        FAIL();
    } catch (const ECryptoError& e) {
        EXPECT_EQ(e.ErrorMessage, "SCARD_E_INVALID_CHV");
    }
}

// Signs with a protected key, verifies the result with an independent tool and inspects its
// structure, then goes through the refusals: wrong and empty password, empty data, no certificate,
// no container.
TEST_F(ContainersTest, SignByContMakesAVerifiableDetachedSignature)
{
    const auto one = Provider("Software One", 80);
    AddContainer(one, "signer", "Signer Name", "пароль", true);
    TContainerList list;
    m_engine.GetContainerList(list, coListWithCert);
    ASSERT_EQ(list.Count(), 1u);

    const std::string text = Utf8ToAnsi("Подписываемый текст");
    std::string signature;
    TCertInfo info;
    // Has half a second on purpose. The signing time in the message has whole seconds, so
    // 14:07:09.500 is expected as 14:07:09, with no shift of time zone.
    const TDateTime when = EncodeDateTime({2024, 3, 5, 14, 7, 9, 500});
    m_engine.SignByCont(list.Object(0), "пароль", text, signature, &info, when);
    EXPECT_EQ(info.ProviderType(), 80u);
    EXPECT_EQ(info.GetSubjectFieldByX500Name("CN"), "Signer Name");

    const auto data = test::WriteTempFile(m_home.root() / "data.bin", text);
    const auto sig = test::WriteTempFile(m_home.root() / "sig.der", signature);
    // The option -noverify skips only the check of the signer's certificate chain; the signature
    // is still checked. With -binary the content is taken byte for byte, without converting line
    // ends.
    const auto [rc, out] = test::Run("openssl cms -verify -binary -inform DER -noverify -in " + sig
        + " -content " + data + " -out /dev/null 2>&1");
    EXPECT_EQ(rc, 0) << out;
    const auto [rc2, dump]
        = test::Run("openssl cms -cmsout -print -inform DER -in " + sig + " 2>&1");
    ASSERT_EQ(rc2, 0);
    EXPECT_NE(dump.find("UTCTIME:Mar  5 14:07:09 2024 GMT"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("eContent: <ABSENT>"), dump.find("eContent:")); // detached
    // The message is also expected to hold no revocation lists, no SMIMECapabilities attribute and
    // exactly one certificate, found by comparing its first and last position.
    EXPECT_NE(dump.find("crls:\n      <ABSENT>"), std::string::npos);
    EXPECT_EQ(dump.find("SMIMECapabilities"), std::string::npos);
    EXPECT_EQ(dump.find("d.certificate:"), dump.rfind("d.certificate:")); // one certificate

    // Wrong password: the key does not decrypt.
    try {
        m_engine.SignByCont(list.Object(0), "wrong", text, signature, &info, when);
        FAIL() << "signed with a wrong password";
    } catch (const ECryptoError& e) {
        // The numeric value of SCARD_E_INVALID_CHV, the name SignByCert reports for a wrong
        // password.
        EXPECT_EQ(e.ErrorCode, 0x8010002Au);
        EXPECT_STREQ(e.what(), "Неверный PIN-код.");
    }
    // An empty password for a protected key is an error like a wrong one.
    EXPECT_THROW(
        m_engine.SignByCont(list.Object(0), "", text, signature, &info, when), ECryptoError);
    try {
        m_engine.SignByCont(list.Object(0), "пароль", "", signature, &info, when);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Нельзя подписывать пустые файлы");
    }

    // A key without a known certificate.
    TContainerInfo bare;
    m_engine.GetContainerInfo(platform::MakeFqcn("Software One", "signer"), bare, 80);
    // Copies only the name, type and provider. The container does hold a certificate, but the
    // engine must refuse because the object passed in has none.
    TContainerInfo noCert;
    noCert.SetFQCN(bare.FQCN());
    noCert.SetProviderType(80);
    noCert.SetProviderName("Software One");
    EXPECT_THROW(m_engine.SignByCont(&noCert, "пароль", text, signature, nullptr, 0), ECryptoError);

    // A container that does not exist.
    try {
        m_engine.GetContainerInfo(platform::MakeFqcn("Software One", "nope"), bare, 80);
        FAIL();
    } catch (const ECryptoError& e) {
        EXPECT_EQ(e.ErrorMessage, "NTE_BAD_KEYSET");
    }
}

// A failure inside OpenSSL reaches the user as the same code and text as ever, and the debug log
// gets OpenSSL's own reason beside it. (Before: the reason was cleared and the log heard nothing.)
TEST_F(ContainersTest, ASigningFailureTellsTheDebugLogOpenSslsReason)
{
    // The container gets one holder's key and the other's certificate. Creating and reading such a
    // pair succeeds; the mismatch has to surface when signing.
    const auto keyOwner = test::MakeCert({.Subject = {{"2.5.4.3", "Key Owner"}}});
    const auto stranger = test::MakeCert({.Subject = {{"2.5.4.3", "Stranger"}}});
    ASSERT_TRUE(platform::CreateContainer(
        Provider("Software One", 80), "mismatch", keyOwner.Key.get(), "", stranger.Der));
    TContainerInfo info;
    m_engine.GetContainerInfo(platform::MakeFqcn("Software One", "mismatch"), info, 80);
    std::vector<std::string> debug;
    m_engine.OnDebug = [&debug](const std::string& text) { debug.push_back(text); };

    std::string signature;
    try {
        m_engine.SignByCont(&info, "", "text", signature, nullptr, 0);
        FAIL() << "signed with a key its certificate does not name";
    } catch (const ECryptoError& e) {
        EXPECT_EQ(e.ErrorMessage, "NTE_BAD_KEY");
        // The user sees exactly the general text for the code, with nothing from OpenSSL added;
        // that detail goes to the debug log.
        EXPECT_EQ(e.what(), CryptoErrorText(e.ErrorCode));
    }
    // One failure makes one message, which holds both the engine's code name and OpenSSL's reason.
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_NE(debug[0].find("NTE_BAD_KEY"), std::string::npos) << debug[0];
    EXPECT_NE(debug[0].find("key values mismatch"), std::string::npos) << debug[0];
}

} // namespace
} // namespace quillor
