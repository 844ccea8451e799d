#include "platform/cmssign.h"
#include "platform/lasterror.h"
#include "support/softhsm.h"
#include "support/testcerts.h"
#include "token/token_error.h"
#include "token/token_import.h"
#include "token/token_modules.h"
#include "token/token_session.h"

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

namespace quillor::token {
namespace {

using test::kSoftHsmModule;
using test::kTokenPin;

class TokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::TSoftHsm::Available()) {
            GTEST_SKIP() << "SoftHSM2 is not installed";
        }
        m_hsm = std::make_unique<test::TSoftHsm>();
    }

    // The key tool's way of putting a key on a token.
    std::string Import(TLoadedModule& module, const std::string& token, EVP_PKEY* key, X509* cert,
        const std::string& label)
    {
        std::string idHex;
        EXPECT_TRUE(ImportToToken(module, token, kTokenPin, key, cert, label, idHex))
            << LastTokenReason();
        return idHex;
    }

    std::unique_ptr<test::TSoftHsm> m_hsm;
    test::TTempDataHome m_home;
};

TEST_F(TokenTest, ListsKeysWithCertificatesOfEveryTokenAndSignsWithEach)
{
    m_hsm->InitToken("First");
    m_hsm->InitToken("Second");
    TModuleSet modules;
    TLoadedModule* module = modules.Get(kSoftHsmModule);
    ASSERT_NE(module, nullptr) << LastTokenReason();
    auto rsa = test::MakeRsaCert("RSA holder");
    auto ec = test::MakeCert({.Subject = {{"2.5.4.3", "EC holder"}}});
    const auto rsaId = Import(*module, "First", rsa.Key.get(), rsa.Cert.get(), "signing");
    const auto ecId = Import(*module, "Second", ec.Key.get(), ec.Cert.get(), "ec key");

    std::vector<TTokenInfo> tokens;
    ASSERT_TRUE(ListTokens(*module, tokens));
    ASSERT_EQ(tokens.size(), 2u);
    if (tokens[0].Label != "First") {
        std::swap(tokens[0], tokens[1]);
    }
    EXPECT_EQ(tokens[0].Label, "First");
    EXPECT_TRUE(tokens[0].NeedsLogin);
    ASSERT_EQ(tokens[0].Keys.size(), 1u);
    EXPECT_EQ(tokens[0].Keys[0].Name, "signing");
    EXPECT_EQ(tokens[0].Keys[0].IdHex, rsaId);
    EXPECT_EQ(tokens[0].Keys[0].CertificateDer, rsa.Der);
    ASSERT_EQ(tokens[1].Keys.size(), 1u);
    EXPECT_EQ(tokens[1].Keys[0].Name, "ec key");
    EXPECT_EQ(tokens[1].Keys[0].CertificateDer, ec.Der);

    struct TCase {
        std::string Token, Id;
        X509* Cert;
        std::string CertDer;
    };
    for (const auto& c : {TCase {"First", rsaId, rsa.Cert.get(), rsa.Der},
             TCase {"Second", ecId, ec.Cert.get(), ec.Der}}) {
        auto session = TTokenSession::Open(*module, c.Token, true);
        ASSERT_NE(session, nullptr) << LastTokenReason();
        ASSERT_TRUE(session->Login(kTokenPin)) << LastTokenReason();
        EVP_PKEY* key = session->PrivateKey(c.Id);
        ASSERT_NE(key, nullptr) << LastTokenReason();
        std::string signature;
        ASSERT_TRUE(platform::SignDetached(
            key, c.Cert, EVP_sha256(), "token data", {2026, 12, 17, 3, 30, 0}, signature))
            << std::hex << platform::LastErrorCode();
        const auto dir = m_hsm->Root();
        test::WriteTempFile(dir / "data", "token data");
        test::WriteTempFile(dir / "sig.der", signature);
        test::WriteTempFile(dir / "cert.der", c.CertDer);
        const auto [code, output]
            = test::Run("openssl cms -verify -binary -inform DER -in '" + (dir / "sig.der").string()
                + "' -content '" + (dir / "data").string() + "' -noverify -out /dev/null 2>&1");
        EXPECT_EQ(code, 0) << c.Token << ": " << output;
    }
}

TEST_F(TokenTest, WrongPinAndMissingTokenGiveTheirCodes)
{
    m_hsm->InitToken("Only");
    TModuleSet modules;
    TLoadedModule* module = modules.Get(kSoftHsmModule);
    ASSERT_NE(module, nullptr);
    {
        auto session = TTokenSession::Open(*module, "Only", true);
        ASSERT_NE(session, nullptr);
        EXPECT_FALSE(session->Login("9999"));
        EXPECT_EQ(platform::LastErrorCode(), platform::SCARD_W_WRONG_CHV);
        EXPECT_NE(LastTokenReason().find("CKR 0xA0"), std::string::npos) << LastTokenReason();
        ASSERT_TRUE(session->Login(kTokenPin)); // the wrong PIN left nothing behind
        EXPECT_EQ(session->PrivateKey("00ff"), nullptr);
        EXPECT_EQ(platform::LastErrorCode(), platform::NTE_BAD_KEYSET);
    }
    EXPECT_EQ(TTokenSession::Open(*module, "Other", false), nullptr);
    EXPECT_EQ(platform::LastErrorCode(), SCARD_E_NO_SMARTCARD);
    EXPECT_EQ(TTokenSession::Open(*module, "Other", true), nullptr);
    EXPECT_EQ(platform::LastErrorCode(), SCARD_W_REMOVED_CARD);

    // Removed between listing and signing: the module that listed it no longer has it.
    m_hsm->DeleteToken("Only");
    EXPECT_EQ(TTokenSession::Open(*module, "Only", true), nullptr);
    EXPECT_EQ(platform::LastErrorCode(), SCARD_W_REMOVED_CARD) << LastTokenReason();
}

TEST_F(TokenTest, ModulesThatDoNotLoadAreReportedAndOthersStillLoad)
{
    const auto notAModule = test::WriteTempFile(m_hsm->Root() / "not-a-module.so", "text");
    struct TCase {
        std::string Path;
        std::uint32_t Code;
    } cases[] = {
        {notAModule, NTE_PROVIDER_DLL_FAIL},
        {QUILLOR_FAILING_MODULE, NTE_PROVIDER_DLL_FAIL},
        {(m_hsm->Root() / "missing.so").string(), NTE_PROV_DLL_NOT_FOUND},
    };
    TModuleSet modules;
    for (const auto& c : cases) {
        EXPECT_EQ(modules.Get(c.Path), nullptr) << c.Path;
        EXPECT_EQ(platform::LastErrorCode(), c.Code) << c.Path;
        EXPECT_FALSE(LastTokenReason().empty());
    }
    EXPECT_NE(modules.Get(kSoftHsmModule), nullptr) << LastTokenReason();
}

TEST_F(TokenTest, DiscoveryJoinsP11KitAndTheProvidersFileOncePerModuleFile)
{
    const auto copy = m_hsm->CopyOfModule("second-hsm");
    m_hsm->RegisterModule("softhsm2", kSoftHsmModule);
    m_hsm->RegisterModule("other", copy);
    m_home.WriteProviders("[Software One]\nType=80\n[My Token CSP]\nType=81\nModule="
        + std::string(kSoftHsmModule) + "\n[Untyped Token]\nModule=/nowhere/module.so\n");
    const auto modules = TokenModules();
    ASSERT_EQ(modules.size(), 3u);
    EXPECT_EQ(modules[0].Name, "My Token CSP");
    EXPECT_EQ(modules[0].Type, 81u);
    EXPECT_FALSE(modules[0].FromP11Kit);
    EXPECT_EQ(modules[1].Name, "Untyped Token");
    EXPECT_EQ(modules[1].Type, kTokenProviderType);
    // softhsm2 names the same file as My Token CSP: only the copy is a provider of its own.
    EXPECT_EQ(modules[2].Name, "other");
    EXPECT_TRUE(modules[2].FromP11Kit);
    EXPECT_EQ(modules[2].Path, copy);
}

TEST(TokenErrorTest, PinAndPresenceCodesMapToTheirCryptoApiCodes)
{
    EXPECT_EQ(CryptoCodeOfCkr(CKR_PIN_INCORRECT), platform::SCARD_W_WRONG_CHV);
    EXPECT_EQ(CryptoCodeOfCkr(CKR_PIN_LOCKED), platform::SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(CryptoCodeOfCkr(CKR_TOKEN_NOT_PRESENT), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(CryptoCodeOfCkr(CKR_DEVICE_REMOVED), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(CryptoCodeOfCkr(CKR_GENERAL_ERROR), platform::NTE_FAIL);
}

} // namespace
} // namespace quillor::token
