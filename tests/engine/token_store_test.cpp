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
    // An EXPECT, so the checks on the form still run when openssl rejects the signature and the
    // log shows both.
    EXPECT_TRUE(idcardtest::OpensslVerifiesDetached(der, content));
    // d2i_CMS_ContentInfo moves the pointer it is given past the parsed bytes, so it gets a copy.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    platform::TCmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(cms);
    EXPECT_EQ(CMS_is_detached(cms.get()), 1);
    // CMS_get1_certs returns a new stack holding its own references, hence the pop_free below. The
    // signer infos come from a get0 call and stay with the message.
    STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
    ASSERT_EQ(sk_X509_num(certs), 1);
    EXPECT_EQ(platform::X509ToDer(sk_X509_value(certs, 0)), cert);
    sk_X509_pop_free(certs, X509_free);
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    // The search returns the attribute's index, or -1 when it is absent, so 0 is a hit.
    EXPECT_GE(CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1), 0);
}

// Returns 0 when the action ends without throwing, so comparing with a non-zero code also proves
// that it threw. Exceptions of other types pass through and fail the test.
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
        // A skip in SetUp keeps the test body from running, so the bodies use m_hsm and m_engine
        // without a null check.
        if (!test::TSoftHsm::Available()) {
            GTEST_SKIP() << "SoftHSM2 is not installed";
        }
        m_hsm = std::make_unique<test::TSoftHsm>();
        m_engine = std::make_unique<TSimpleSignVerify>();
        m_engine->CryptoPort = m_cryptoService.port();
        m_engine->CryptoSendTimeOut = 5;
        m_engine->CryptoReciveTimeOut = 5;
        // The tests search these lines for what the engine tells about tokens and modules, and
        // print them when a listing is wrong.
        m_engine->OnDebug = [this](const std::string& line) { m_debug += line + "\n"; };
    }

    // Writes through a module set of its own, not through the engine, so the listing has to find
    // the key by itself. The token label and the key label become the last two parts of the FQCN:
    // "First" and "rsa key" end it as First\rsa key. A failed ASSERT leaves this helper, not the
    // test that called it.
    void Import(const std::string& tokenLabel, EVP_PKEY* key, X509* cert, const std::string& label)
    {
        token::TModuleSet modules;
        auto* module = modules.Get(kSoftHsmModule);
        ASSERT_NE(module, nullptr);
        std::string id;
        ASSERT_TRUE(token::ImportToToken(*module, tokenLabel, kTokenPin, key, cert, label, id))
            << token::LastTokenReason();
    }

    // Compares with exact case. The pointer comes straight from the list, so the list must outlive
    // its use. A miss records a failure and returns null, which callers have to check before they
    // go on.
    const TContainerInfo* Find(const TContainerList& list, const std::string& fqcn)
    {
        for (std::size_t i = 0; i < list.Count(); ++i) {
            if (list.Object(i)->FQCN() == fqcn) {
                return list.Object(i);
            }
        }
        ADD_FAILURE() << fqcn << " is not listed; debug:\n" << m_debug;
        return nullptr;
    }

    // Declared first, so the temporary home is there before SetUp makes the engine and goes after
    // the engine and the tokens.
    test::TTempDataHome m_home;
    std::unique_ptr<test::TSoftHsm> m_hsm;
    const test::TClosedPort m_cryptoService;
    std::unique_ptr<TSimpleSignVerify> m_engine;
    std::string m_debug;
};

TEST_F(TokenStoreTest, RsaAndEcKeysOfTwoTokensAreListedAndSignOneAndABatch)
{
    m_hsm->InitToken("First");
    m_hsm->InitToken("Second");
    auto rsa = test::MakeRsaCert("RSA holder");
    auto ec = test::MakeCert({.Subject = {{"2.5.4.3", "EC holder"}}});
    Import("First", rsa.Key.get(), rsa.Cert.get(), "rsa key");
    Import("Second", ec.Key.get(), ec.Cert.get(), "ec key");
    // The engine already exists here, so the file has to be picked up by the listing. "Software
    // One" names no module and adds nothing to the two containers expected.
    m_home.WriteProviders("[Software One]\nType=80\n[My Token CSP]\nType=80\nModule="
        + std::string(kSoftHsmModule) + "\n");

    TContainerList list;
    m_engine->GetContainerList(list, coListWithCert);
    ASSERT_EQ(list.Count(), 2u) << m_debug;
    struct TCase {
        std::string Fqcn;
        std::string CertDer;
    };
    for (const auto& c : {TCase {R"(\\.\My Token CSP\First\rsa key)", rsa.Der},
             TCase {R"(\\.\My Token CSP\Second\ec key)", ec.Der}}) {
        SCOPED_TRACE(c.Fqcn);
        const auto* key = Find(list, c.Fqcn);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(list.Name(static_cast<std::size_t>(list.IndexOfNameIgnoreCase(c.Fqcn))), c.Fqcn);
        EXPECT_EQ(key->ProviderName(), "My Token CSP");
        EXPECT_EQ(key->ProviderType(), 80u);
        EXPECT_TRUE(key->IsPasswordSet()); // the token needs a login

        std::string signature;
        TCertInfo info;
        // This call yields the bare DER message; the batch below yields text items that must be
        // decoded first.
        m_engine->SignByCont(key, kTokenPin, "one text", signature, &info, 0);
        ExpectSoftwareForm(signature, "one text", c.CertDer);
        EXPECT_EQ(info.ProviderType(), 80u);

        std::string signatures;
        TCertInfo batchInfo;
        // The texts are joined by "@!@!@!", so this is a batch of two, and the signatures come
        // back in the same order.
        m_engine->SignStringArrayByCont(
            key, kTokenPin, "first@!@!@!second", signatures, batchInfo, 0, false);
        const auto items = SplitSignList(signatures);
        ASSERT_EQ(items.size(), 2u);
        const char* texts[] = {"first", "second"};
        for (std::size_t i = 0; i < 2; ++i) {
            // rfind from position 0 tests for a prefix. "80!!!" is the provider type and three
            // marks, five characters, hence substr(5) for the encoded signature.
            ASSERT_EQ(items[i].rfind("80!!!", 0), 0u);
            std::string der;
            ASSERT_TRUE(TSimpleSignVerify::DecodeMIME(items[i].substr(5), der));
            ExpectSoftwareForm(der, texts[i], c.CertDer);
        }
    }
}

TEST_F(TokenStoreTest, WrongPinIsAWrongPasswordAndARemovedTokenIsReported)
{
    m_hsm->InitToken("Only");
    auto ec = test::MakeCert({.Subject = {{"2.5.4.3", "Holder"}}});
    Import("Only", ec.Key.get(), ec.Cert.get(), "key");
    // No providers file is written in this test: the registered name "softhsm" becomes the
    // provider part of the FQCN.
    m_hsm->RegisterModule("softhsm", kSoftHsmModule);
    TContainerList list;
    m_engine->GetContainerList(list, coListWithCert);
    const auto* key = Find(list, R"(\\.\softhsm\Only\key)");
    ASSERT_NE(key, nullptr);

    std::string signature;
    TCertInfo info;
    // Not CodeOf, because IsWrongPassword needs the exception itself together with the key.
    try {
        m_engine->SignByCont(key, "0000", "text", signature, &info, 0);
        FAIL() << "signed with a wrong PIN";
    } catch (const ECryptoError& e) {
        EXPECT_EQ(e.ErrorCode, platform::SCARD_W_WRONG_CHV);
        EXPECT_TRUE(IsWrongPassword(*key, e));
    }
    // The module's own PKCS #11 return value must reach the debug log, besides the code the
    // exception carries.
    EXPECT_NE(m_debug.find("CKR 0xA0"), std::string::npos) << m_debug;
    std::string signatures;
    EXPECT_EQ(CodeOf([&] {
        m_engine->SignStringArrayByCont(key, "0000", "a@!@!@!b", signatures, info, 0, false);
    }),
        platform::SCARD_W_WRONG_CHV);
    // A batch that fails at the login leaves no partial result.
    EXPECT_TRUE(signatures.empty());

    // The key was listed before the token went, and the PIN is now the right one, so the removal
    // is what the error reports.
    m_hsm->DeleteToken("Only");
    EXPECT_EQ(CodeOf([&] { m_engine->SignByCont(key, kTokenPin, "text", signature, &info, 0); }),
        token::SCARD_W_REMOVED_CARD);
}

TEST_F(TokenStoreTest, ModulesThatFailLeaveTheOthersListedAndEachModuleSignsItsOwnKeys)
{
    m_hsm->InitToken("Token");
    auto rsa = test::MakeRsaCert("Holder");
    Import("Token", rsa.Key.get(), rsa.Cert.get(), "key");
    const auto notAModule = test::WriteTempFile(m_hsm->Root() / "not-a-module.so", "not a module");
    m_hsm->RegisterModule("broken", notAModule);
    m_hsm->RegisterModule("failing", QUILLOR_FAILING_MODULE);
    // A copy, since the providers file below names kSoftHsmModule itself for "First Module".
    m_hsm->RegisterModule("second", m_hsm->CopyOfModule("second-softhsm"));
    m_home.WriteProviders("[Missing Module]\nModule=" + (m_hsm->Root() / "missing.so").string()
        + "\n[Not A Module]\nModule=" + notAModule + "\n[First Module]\nModule=" + kSoftHsmModule
        + "\n");

    TContainerList list;
    m_engine->GetContainerList(list, coListWithCert);
    // Six modules are named, three registered and three in the file. Four of them cannot be used,
    // which leaves "First Module" and "second" with one key each.
    ASSERT_EQ(list.Count(), 2u) << m_debug;
    // Both modules read the same token folder: the same key, once under each provider.
    for (const auto* fqcn : {R"(\\.\First Module\Token\key)", R"(\\.\second\Token\key)"}) {
        const auto* key = Find(list, fqcn);
        ASSERT_NE(key, nullptr);
        std::string signature;
        TCertInfo info;
        m_engine->SignByCont(key, kTokenPin, "text", signature, &info, 0);
        ExpectSoftwareForm(signature, "text", rsa.Der);
    }
    // p11-kit passes over the file that is not a module itself; the others are told.
    for (const auto* skipped : {"Missing Module", "Not A Module", "failing"}) {
        EXPECT_NE(
            m_debug.find(std::string("провайдер ") + skipped + " пропущен"), std::string::npos)
            << m_debug;
    }
}

} // namespace
} // namespace quillor
