// Keys on PKCS #11 tokens through the engine, against SoftHSM2 tokens each test makes: listing,
// single and batch signatures checked by openssl, and the failures a token brings (wrong PIN,
// modules that do not load, a token removed after the listing).
#include "engine/batch_sign.h"
#include "engine/simplesignverify.h"
#include "engine/wrong_password.h"
#include "platform/lasterror.h"
#include "support/closed_port.h"
#include "support/idcard_sim.h"
#include "support/softhsm.h"
#include "support/testcerts.h"
#include "token/token_error.h"
#include "token/token_import.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>

namespace quillor {
namespace {

using test::kSoftHsmModule;
using test::kTokenPin;

// The form of the software path's signature: detached, the signer's certificate only, a signing
// time; and openssl verifies it over the content.
void ExpectSoftwareForm(const std::string& der, const std::string& content, const std::string& cert)
{
    EXPECT_TRUE(idcardtest::opensslVerifiesDetached(der, content));
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    platform::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(cms);
    EXPECT_EQ(CMS_is_detached(cms.get()), 1);
    STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
    ASSERT_EQ(sk_X509_num(certs), 1);
    EXPECT_EQ(platform::x509ToDer(sk_X509_value(certs, 0)), cert);
    sk_X509_pop_free(certs, X509_free);
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    EXPECT_GE(CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1), 0);
}

std::uint32_t CodeOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const ECryptoError& e) {
        return e.ErrorCode;
    }
    return 0;
}

class TokenStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::TSoftHsm::Available()) {
            GTEST_SKIP() << "SoftHSM2 is not installed";
        }
        hsm = std::make_unique<test::TSoftHsm>();
        engine = std::make_unique<TSimpleSignVerify>();
        engine->CryptoPort = cryptoService.port();
        engine->CryptoSendTimeOut = 5;
        engine->CryptoReciveTimeOut = 5;
        engine->OnDebug = [this](const std::string& line) { debug += line + "\n"; };
    }

    void Import(const std::string& tokenLabel, EVP_PKEY* key, X509* cert, const std::string& label)
    {
        token::TModuleSet modules;
        auto* module = modules.Get(kSoftHsmModule);
        ASSERT_NE(module, nullptr);
        std::string id;
        ASSERT_TRUE(token::ImportToToken(*module, tokenLabel, kTokenPin, key, cert, label, id))
            << token::LastTokenReason();
    }

    const TContainerInfo* Find(const TContainerList& list, const std::string& fqcn)
    {
        for (std::size_t i = 0; i < list.Count(); ++i) {
            if (list.Object(i)->FQCN() == fqcn) {
                return list.Object(i);
            }
        }
        ADD_FAILURE() << fqcn << " is not listed; debug:\n" << debug;
        return nullptr;
    }

    test::TempDataHome home;
    std::unique_ptr<test::TSoftHsm> hsm;
    const test::ClosedPort cryptoService;
    std::unique_ptr<TSimpleSignVerify> engine;
    std::string debug;
};

TEST_F(TokenStoreTest, RsaAndEcKeysOfTwoTokensAreListedAndSignOneAndABatch)
{
    hsm->InitToken("First");
    hsm->InitToken("Second");
    auto rsa = test::MakeRsaCert("RSA holder");
    auto ec = test::makeCert({.subject = {{"2.5.4.3", "EC holder"}}});
    Import("First", rsa.key.get(), rsa.cert.get(), "rsa key");
    Import("Second", ec.key.get(), ec.cert.get(), "ec key");
    home.writeProviders("[Software One]\nType=80\n[My Token CSP]\nType=80\nModule="
        + std::string(kSoftHsmModule) + "\n");

    TContainerList list;
    engine->GetContainerList(list, coListWithCert);
    ASSERT_EQ(list.Count(), 2u) << debug;
    struct Case {
        std::string fqcn;
        std::string certDer;
    };
    for (const auto& c : {Case {R"(\\.\My Token CSP\First\rsa key)", rsa.der},
             Case {R"(\\.\My Token CSP\Second\ec key)", ec.der}}) {
        SCOPED_TRACE(c.fqcn);
        const auto* key = Find(list, c.fqcn);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(list.Name(static_cast<std::size_t>(list.IndexOfNameIgnoreCase(c.fqcn))), c.fqcn);
        EXPECT_EQ(key->ProviderName(), "My Token CSP");
        EXPECT_EQ(key->ProviderType(), 80u);
        EXPECT_TRUE(key->IsPasswordSet()); // the token needs a login

        std::string signature;
        TCertInfo info;
        engine->SignByCont(key, kTokenPin, "one text", signature, &info, 0);
        ExpectSoftwareForm(signature, "one text", c.certDer);
        EXPECT_EQ(info.ProviderType(), 80u);

        std::string signatures;
        TCertInfo batchInfo;
        engine->SignStringArrayByCont(
            key, kTokenPin, "first@!@!@!second", signatures, batchInfo, 0, false);
        const auto items = SplitSignList(signatures);
        ASSERT_EQ(items.size(), 2u);
        const char* texts[] = {"first", "second"};
        for (std::size_t i = 0; i < 2; ++i) {
            ASSERT_EQ(items[i].rfind("80!!!", 0), 0u);
            std::string der;
            ASSERT_TRUE(TSimpleSignVerify::DecodeMIME(items[i].substr(5), der));
            ExpectSoftwareForm(der, texts[i], c.certDer);
        }
    }
}

TEST_F(TokenStoreTest, WrongPinIsAWrongPasswordAndARemovedTokenIsReported)
{
    hsm->InitToken("Only");
    auto ec = test::makeCert({.subject = {{"2.5.4.3", "Holder"}}});
    Import("Only", ec.key.get(), ec.cert.get(), "key");
    hsm->RegisterModule("softhsm", kSoftHsmModule);
    TContainerList list;
    engine->GetContainerList(list, coListWithCert);
    const auto* key = Find(list, R"(\\.\softhsm\Only\key)");
    ASSERT_NE(key, nullptr);

    std::string signature;
    TCertInfo info;
    try {
        engine->SignByCont(key, "0000", "text", signature, &info, 0);
        FAIL() << "signed with a wrong PIN";
    } catch (const ECryptoError& e) {
        EXPECT_EQ(e.ErrorCode, platform::SCARD_W_WRONG_CHV);
        EXPECT_TRUE(IsWrongPassword(*key, e));
    }
    EXPECT_NE(debug.find("CKR 0xA0"), std::string::npos) << debug;
    std::string signatures;
    EXPECT_EQ(CodeOf([&] {
        engine->SignStringArrayByCont(key, "0000", "a@!@!@!b", signatures, info, 0, false);
    }),
        platform::SCARD_W_WRONG_CHV);
    EXPECT_TRUE(signatures.empty());

    hsm->DeleteToken("Only");
    EXPECT_EQ(CodeOf([&] { engine->SignByCont(key, kTokenPin, "text", signature, &info, 0); }),
        token::SCARD_W_REMOVED_CARD);
}

TEST_F(TokenStoreTest, ModulesThatFailLeaveTheOthersListedAndEachModuleSignsItsOwnKeys)
{
    hsm->InitToken("Token");
    auto rsa = test::MakeRsaCert("Holder");
    Import("Token", rsa.key.get(), rsa.cert.get(), "key");
    const auto notAModule = test::writeTempFile(hsm->Root() / "not-a-module.so", "not a module");
    hsm->RegisterModule("broken", notAModule);
    hsm->RegisterModule("failing", QUILLOR_FAILING_MODULE);
    hsm->RegisterModule("second", hsm->CopyOfModule("second-softhsm"));
    home.writeProviders("[Missing Module]\nModule=" + (hsm->Root() / "missing.so").string()
        + "\n[Not A Module]\nModule=" + notAModule + "\n[First Module]\nModule=" + kSoftHsmModule
        + "\n");

    TContainerList list;
    engine->GetContainerList(list, coListWithCert);
    ASSERT_EQ(list.Count(), 2u) << debug;
    // Both modules read the same token folder: the same key, once under each provider.
    for (const auto* fqcn : {R"(\\.\First Module\Token\key)", R"(\\.\second\Token\key)"}) {
        const auto* key = Find(list, fqcn);
        ASSERT_NE(key, nullptr);
        std::string signature;
        TCertInfo info;
        engine->SignByCont(key, kTokenPin, "text", signature, &info, 0);
        ExpectSoftwareForm(signature, "text", rsa.der);
    }
    // p11-kit passes over the file that is not a module itself; the others are told.
    for (const auto* skipped : {"Missing Module", "Not A Module", "failing"}) {
        EXPECT_NE(debug.find(std::string("провайдер ") + skipped + " пропущен"), std::string::npos)
            << debug;
    }
}

} // namespace
} // namespace quillor
