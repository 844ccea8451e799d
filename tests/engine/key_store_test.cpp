// The engine's table of key stores: a key reaches the store of its own provider (also a store
// added later that lists providers of its own, the way a token module does), and "is this Avest"
// has one answer.
#include "common/text.h"
#include "engine/avest_library.h"
#include "engine/batch_sign.h"
#include "engine/simplesignverify.h"
#include "platform/keycontainer.h"
#include "support/closed_port.h"
#include "support/testcerts.h"

#include <gtest/gtest.h>

namespace quillor {
namespace {

// A store of the token kind: it claims providers by name (one of them brought by itself, as a
// module that is in no providers file), lists one key per provider with a container name of more
// parts, and records what it was asked to sign.
class TRecordingTokenStore final : public IKeyStore {
public:
    explicit TRecordingTokenStore(std::string certDer)
        : m_certDer(std::move(certDer))
    {
    }

    std::string_view Kind() const override { return "token"; }
    bool Serves(const TKeyProvider& provider) const override
    {
        return provider.Name == "Token A" || provider.Name == "Module B";
    }
    std::vector<TKeyProvider> ExtraProviders() override { return {{"Module B", 80, {}}}; }
    void ListContainers(const TKeyProvider& provider, TContainerList& list) override
    {
        auto info = std::make_unique<TContainerInfo>();
        const std::string fqcn = "\\\\.\\" + provider.Name + "\\label\\key";
        info->SetFQCN(fqcn);
        info->SetContainerName("label\\key");
        info->SetProviderName(provider.Name);
        info->SetProviderType(provider.Type);
        info->SetIsPasswordSet(true);
        info->LoadCertAsCertCont(m_certDer.data(), static_cast<std::uint32_t>(m_certDer.size()));
        list.Add(fqcn, std::move(info));
    }
    void SignOne(const TContainerInfo& key, const std::string& password,
        const std::string& /*text*/, std::string& signature, TCertInfo* /*certificateInfo*/,
        TDateTime /*signingTime*/, std::string_view /*textSha256*/) override
    {
        Signed.push_back(key.FQCN() + " " + password);
        signature = "token signature";
    }
    void SignBatch(const TContainerInfo& key, const std::string& password,
        const TSignListBytes& texts, std::string& encodedSignaturesList,
        TCertInfo& /*certificateInfo*/, TDateTime /*signingTime*/) override
    {
        Signed.push_back(key.FQCN() + " " + password + " x" + std::to_string(texts.Count()));
        encodedSignaturesList = "batch";
    }

    std::vector<std::string> Signed;

private:
    std::string m_certDer;
};

std::vector<std::string> Names(const TContainerList& list)
{
    std::vector<std::string> result;
    for (std::size_t i = 0; i < list.Count(); ++i) {
        result.push_back(list.Name(i));
    }
    return result;
}

TEST(KeyStoreTable, AKeyReachesTheStoreOfItsOwnProviderNotOfItsType)
{
    test::TTempDataHome home;
    // Two providers of one type: the type cannot tell their keys apart, the provider can.
    home.WriteProviders("[Token A]\nType=80\n[Software]\nType=80\n");
    const auto cert = test::MakeCert({.Subject = {{"2.5.4.3", "Holder"}}});
    platform::TProviderInfo software;
    ASSERT_TRUE(platform::FindProvider("Software", 80, software));
    ASSERT_TRUE(platform::CreateContainer(software, "s1", cert.Key.get(), "pw", cert.Der));
    // A folder the software store would list if it were asked about the token's provider.
    platform::TProviderInfo tokenFolder;
    ASSERT_TRUE(platform::FindProvider("Token A", 80, tokenFolder));
    ASSERT_TRUE(platform::CreateContainer(tokenFolder, "decoy", cert.Key.get(), "", cert.Der));

    TSimpleSignVerify engine;
    const test::TClosedPort cryptoService;
    engine.CryptoPort = cryptoService.port();
    auto& token = static_cast<TRecordingTokenStore&>(
        engine.KeyStores().Add(std::make_unique<TRecordingTokenStore>(cert.Der)));

    TContainerList list;
    engine.GetContainerList(list, coListWithCert);
    // File order first, then the provider the store brought; the token's own folder is not read.
    ASSERT_EQ(Names(list),
        (std::vector<std::string> {"\\\\.\\Token A\\label\\key",
            platform::MakeFqcn("Software", "s1"), "\\\\.\\Module B\\label\\key"}));
    const auto* tokenKey = list.Object(0);
    const auto* softwareKey = list.Object(1);
    const auto* moduleKey = list.Object(2);

    std::string signature;
    TCertInfo info;
    engine.SignByCont(tokenKey, "1234", "text", signature, &info, 0);
    engine.SignByCont(moduleKey, "5678", "text", signature, &info, 0);
    EXPECT_EQ(token.Signed,
        (std::vector<std::string> {
            "\\\\.\\Token A\\label\\key 1234", "\\\\.\\Module B\\label\\key 5678"}));

    // The software key signs in-process; a wrong password keeps its provider's error code.
    try {
        engine.SignByCont(softwareKey, "wrong", "text", signature, &info, 0);
        FAIL() << "a wrong password must fail";
    } catch (const ECryptoError& e) {
        EXPECT_EQ(e.ErrorCode, 0x8010002Au); // SCARD_E_INVALID_CHV
    }
    engine.SignByCont(softwareKey, "pw", "text", signature, &info, 0);
    EXPECT_EQ(info.ProviderType(), 80u);
    const auto data = test::WriteTempFile(home.root() / "data.bin", "text");
    const auto sig = test::WriteTempFile(home.root() / "sig.der", signature);
    const auto [rc, out] = test::Run("openssl cms -verify -binary -inform DER -noverify -in " + sig
        + " -content " + data + " -out /dev/null 2>&1");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(token.Signed.size(), 2u);

    // Batches: the token's store signs its own; the software store refuses as before.
    std::string signatures;
    engine.SignStringArrayByCont(tokenKey, "1234", "a@!@!@!b", signatures, info, 0, false);
    EXPECT_EQ(signatures, "batch");
    EXPECT_EQ(token.Signed.back(), "\\\\.\\Token A\\label\\key 1234 x2");
    try {
        engine.SignStringArrayByCont(softwareKey, "pw", "a", signatures, info, 0, false);
        FAIL() << "a software key signs no batch";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kBatchOnlyContactAvestMessage);
    }
}

TEST(KeyStoreTable, AvestIsAnsweredInOnePlace)
{
    struct TRow {
        std::string Name;
        std::uint32_t Type;
        bool Avest;
    };
    const TRow rows[] = {
        {"Avest CSP Bel", 80, true}, // the name decides when there is one
        {"x avest csp bel", 421, true},
        {"Avest Bel", 421, false}, // an Avest type under another name is not Avest's
        {"", 420, true}, // only the type known (a verification): the Avest types
        {"", 424, true},
        {"", 419, false},
        {"", 425, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(IsAvestProvider(row.Name, row.Type), row.Avest) << row.Name << " " << row.Type;
    }

    test::TTempDataHome home;
    home.WriteProviders("[Avest CSP Bel]\nType=420\n");
    TContainerInfo avestKey;
    avestKey.SetProviderName("Avest CSP Bel");
    avestKey.SetProviderType(420);
    const auto kinds = [&](TSimpleSignVerify& engine) {
        const auto& table = engine.KeyStores();
        return std::vector<std::string_view> {table.StoreFor(avestKey).Kind(),
            table.VerifierFor(421).Kind(), table.VerifierFor(425).Kind(),
            table.VerifierFor(CRYPTOSERVICE_PROVIDER_TYPE).Kind()};
    };
    {
        TSimpleSignVerify bound;
        bound.AvestLibraryName = QUILLOR_AVEST_STUB;
        bound.GetCryptoProvidersType();
        ASSERT_TRUE(bound.IsAvestBound());
        EXPECT_EQ(kinds(bound),
            (std::vector<std::string_view> {"Avest", "Avest", "software", "CryptoService"}));
    }
    {
        // Without the library the same key and types take the software way.
        TSimpleSignVerify unbound;
        unbound.AvestLibraryName = (home.root() / "no-such-library.so").string();
        unbound.GetCryptoProvidersType();
        ASSERT_FALSE(unbound.IsAvestBound());
        EXPECT_EQ(kinds(unbound),
            (std::vector<std::string_view> {"software", "software", "software", "CryptoService"}));
    }
}

} // namespace
} // namespace quillor
