// Verification on the three ways against a small PKI made here: chain texts, revocation list
// files, signatures of the engine itself and of the CryptoService simulator.
#include "common/base64.h"
#include "common/datetime.h"
#include "common/folders.h"
#include "common/text.h"
#include "cryptoservice/cryptoservice.h"
#include "engine/simplesignverify.h"
#include "pki.h"
#include "platform/chain.h"
#include "platform/cmsverify.h"
#include "platform/keycontainer.h"
#include "platform/providers.h"
#include "support/cryptoservice_sim.h"
#include "support/testcerts.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <regex>

namespace quillor {
namespace {

namespace fs = std::filesystem;
using test::TCrlEntry;
using test::TPkiCert;

// Cyrillic letters take two bytes each in UTF-8, so these 22 characters are 40 bytes; the size
// expected in the Avest call log is the byte count.
const std::string kText = "Подписываемый текст 42";
// Has no line break of its own: the reason and time parts that follow it begin with one.
const std::string kRevokedLine = "Сертификат или подпись была отозвана.";
// 2024-03-01 12:34:56 UTC
constexpr std::time_t kRevokedAt = 1709296496;
// The same moment as kRevokedAt in the form the engine prints; the two must change together.
const std::string kRevokedTime = "\r\nВремя : 01.03.2024 12:34:56 (UTC)";

// The error texts end in a line break, so the text for several faults is plain concatenation, as
// in kExpired + kUntrustedRoot.
const std::string kExpired
    = "Этот сертификат или один из сертификатов в цепочке сертификатов просрочен.\r\n";
const std::string kRevoked = "Этот сертификат или один из сертификатов в цепочке сертификатов "
                             "отозван (не имеет доверия).\r\n";
const std::string kUntrustedRoot = "Этот сертификат или цепочка сертификатов основаны на "
                                   "недоверенном корневом сертификате.\r\n";
const std::string kPartial = "Цепочка сертификатов не является законченной.\r\n";
// Two sentences, because a missing revocation list sets two trust bits: status unknown and offline
// revocation.
const std::string kRevocationUnknown
    = "Статус (состояние) отзыва этого сертификата или одного из сертификатов в цепочке "
      "сертификатов неопределен.\r\nСостояние отзыва сертификата или одного из сертификатов в "
      "цепочке сертификатов недоступно или устарело.\r\n";
const std::string kValidInfo = "\r\nСовпадение по ключу сертификата издателя было найдено для "
                               "этого сертификата.\r\nПостроенная цепочка сертификатов является "
                               "полной.\r\nСертификат или цепочка сертификатов имеют "
                               "предпочитаемого издателя.\r\n";

// Members are initialised in the order they are declared, so an issuer has to stand above the
// certificates it issues. The specs give name, serial number, start and end of validity in seconds
// from now, and whether the certificate may issue others.
struct TPki {
    TPkiCert Root = test::IssueCert({"Test Root", 1, -30L * 86400, 3650L * 86400, true}, nullptr);
    // Ends after 1000 days, which is what makes OutlivesIssuer, with its 2000 days, outlast its
    // issuer.
    TPkiCert Inter
        = test::IssueCert({"Test Intermediate", 2, -20L * 86400, 1000L * 86400, true}, &Root);
    TPkiCert Signer = test::IssueCert({"Signer", 100}, &Inter);
    TPkiCert Expired = test::IssueCert({"Expired", 101, -10L * 86400, -86400}, &Inter);
    // The serial numbers from 200 to 210 are those listed in Revocations(): 200 plus the reason
    // code, and 200 itself for the entry without a reason.
    TPkiCert Revoked1 = test::IssueCert({"Revoked 1", 201}, &Inter);
    TPkiCert Revoked2 = test::IssueCert({"Revoked 2", 202}, &Inter);
    TPkiCert Revoked7 = test::IssueCert({"Revoked 7", 207}, &Inter);
    TPkiCert Revoked10 = test::IssueCert({"Revoked 10", 210}, &Inter);
    TPkiCert RevokedNoReason = test::IssueCert({"Revoked", 200}, &Inter);
    TPkiCert OutlivesIssuer = test::IssueCert({"Outlives", 102, -86400, 2000L * 86400}, &Inter);
    // Never put into a store, so a chain reaches it through the message alone and ends at a root
    // without trust.
    TPkiCert RogueRoot
        = test::IssueCert({"Rogue Root", 1, -30L * 86400, 3650L * 86400, true}, nullptr);
    TPkiCert RogueExpired = test::IssueCert({"Rogue Expired", 5, -10L * 86400, -86400}, &RogueRoot);
    TPkiCert RogueSigner = test::IssueCert({"Rogue Signer", 6}, &RogueRoot);

    // Builds the intermediate's revocation list, issued a day ago and by default current for
    // another week. The signer's serial number 100 is not in it.
    std::string Revocations(long nextUpdate = 7L * 86400) const
    {
        // An entry is serial number, reason code and time; std::nullopt leaves the reason out of
        // the entry, which the engine must report as not given.
        return test::MakeCrl(Inter,
            {{201, 1, kRevokedAt}, {202, 2, kRevokedAt}, {207, 7, kRevokedAt},
                {210, 10, kRevokedAt}, {200, std::nullopt, kRevokedAt}},
            -86400, nextUpdate);
    }
};

// Built at the first call and shared by the tests of the process, so keys are made once. Tests
// must not change it, and references into it stay good until the process ends.
TPki& Pki()
{
    static TPki value;
    return value;
}

// The store's sub-folders do not exist in a new home, so the parents are made first.
void WriteFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    test::WriteTempFile(path, bytes);
}

class VerifyTest : public ::testing::Test {
protected:
    // Lays out the current user's store: trusted root, intermediate and revocation lists. The
    // messages mostly carry just the signer's certificate, so the chain is completed from here.
    void SetUp() override
    {
        const auto store = m_home.UserData() / "store";
        WriteFile(store / "ROOT" / "root.cer", Pki().Root.Der);
        WriteFile(store / "CA" / "inter.cer", Pki().Inter.Der);
        // Cached revocation data for the whole chain: nothing revoked but the listed ones.
        WriteFile(store / "CRL" / "root.crl", test::MakeCrl(Pki().Root, {}));
        // Covers the certificates issued by the intermediate; the list above covers the
        // intermediate itself. A chain needs both for a known status.
        WriteFile(store / "CRL" / "inter.crl", Pki().Revocations());
        m_systemRoots = m_home.root() / "system-roots";
        fs::create_directories(m_systemRoots);
        // Points the system's trusted roots at an empty folder, so that no verdict depends on what
        // the host machine trusts. The setting lives outside the fixture, which is why TearDown
        // takes it back.
        platform::SetSystemTrustedRoots(m_systemRoots);
        // Created empty and not yet given to the engine: a test that uses scFile has to set
        // DirectoryCRL itself.
        m_crlFolder = m_home.root() / "crl";
        fs::create_directories(m_crlFolder);
    }
    void TearDown() override { platform::SetSystemTrustedRoots({}); }

    // Verifies with provider type 80 and returns a fresh result, while the certificate's details
    // stay in m_certInfo for the test to look at. Exceptions of the engine pass through, and then
    // there is no result to inspect.
    TEDInfo Verify(const std::string& signature, const std::string& text = kText)
    {
        TEDInfo info;
        m_engine.Verify(text, signature, info, m_certInfo, 80, 0);
        return info;
    }

    test::TTempDataHome m_home;
    fs::path m_systemRoots;
    fs::path m_crlFolder;
    TSimpleSignVerify m_engine;
    TCertInfo m_certInfo;
};

struct TChainCase {
    const char* Name;
    // A function, so a message is signed when its row runs and a failure there is reported under
    // the row's name.
    std::function<std::string()> Signature;
    TSiteCRL SiteCrl;
    TChainEngine ChainEngine;
    bool CertValid;
    std::string ErrorText;
    std::string InfoText; // a pattern; "<time>" stands for the time line
};

// The reason line may be empty: reason 7 then gives two line breaks followed directly by the time.
std::string RevocationInfo(const std::string& reasonLine)
{
    return "\r\n" + reasonLine + kRevokedTime;
}

TEST_F(VerifyTest, ChainAndRevocationOutcomes)
{
    auto& p = Pki();
    // The returned lambda keeps the signer by reference, which is fine as Pki() outlives it, but
    // copies the extra certificates because that vector ends with the call. The extras travel
    // inside the message.
    const auto sign = [&](const TPkiCert& signer, std::vector<const TPkiCert*> extra = {}) {
        return [&signer, extra] { return test::SignDetachedCms(signer, kText, extra); };
    };
    // Where a revocation shows depends on its source. With scStore it is a chain error and stands
    // in ErrorText; with scFile the error text stays empty and InfoText carries reason and time. A
    // valid chain likewise has the long info text with scStore and none with scFile.
    const std::vector<TChainCase> cases = {
        {"valid, cached revocation data", sign(p.Signer), scStore, ceCurrentUser, true, "",
            kValidInfo},
        {"valid, revocation files", sign(p.Signer), scFile, ceCurrentUser, true, "", ""},
        {"revoked, cached revocation data", sign(p.Revoked1), scStore, ceCurrentUser, false,
            kRevoked, ""},
        {"root only in the message", sign(p.RogueSigner, {&p.RogueRoot}), scFile, ceCurrentUser,
            false, kUntrustedRoot, ""},
        {"expired under an untrusted root", sign(p.RogueExpired, {&p.RogueRoot}), scFile,
            ceCurrentUser, false, kExpired + kUntrustedRoot, ""},
        {"valid longer than its issuer", sign(p.OutlivesIssuer), scFile, ceCurrentUser, false,
            "Сертификаты в цепочке сертификатов имеют неверную последовательность вложения по "
            "времени.\r\n",
            ""},
        {"machine engine ignores the user's stores", sign(p.Signer), scFile, ceLocalMachine, false,
            kPartial, ""},
        {"reason 1", sign(p.Revoked1), scFile, ceCurrentUser, false, "",
            RevocationInfo(kRevokedLine + "\r\nПричина : Компрометация ключа")},
        {"reason 2", sign(p.Revoked2), scFile, ceCurrentUser, false, "",
            RevocationInfo(kRevokedLine + "\r\nПричина : Компрометация ЦС")},
        {"reason 7 has no text", sign(p.Revoked7), scFile, ceCurrentUser, false, "",
            RevocationInfo("")},
        {"reason 10", sign(p.Revoked10), scFile, ceCurrentUser, false, "",
            RevocationInfo(kRevokedLine + "\r\nПричина : Компрометация")},
        {"entry without a reason", sign(p.RevokedNoReason), scFile, ceCurrentUser, false, "",
            RevocationInfo(kRevokedLine + "\r\nПричина : Не указана")},
    };
    // The folder: the current list in a sub-folder that is searched too, a file that is not a
    // revocation list, and a stale list that would revoke the valid signer.
    WriteFile(m_crlFolder / "nested.crl" / "inter.crl", p.Revocations());
    WriteFile(m_crlFolder / "garbage.crl", "not a revocation list");
    // Current from ten days ago until yesterday. Serial number 100 is the valid signer's, so if
    // this list counted, the row "valid, revocation files" would turn into a revocation.
    WriteFile(m_crlFolder / "stale.crl",
        test::MakeCrl(p.Inter, {{100, 1, kRevokedAt}}, -10L * 86400, -86400));
    WriteFile(m_crlFolder / "ignored.txt", p.Revocations());
    // Set for the scStore rows as well, which must still give the results of the cached lists.
    m_engine.DirectoryCRL = m_crlFolder.string();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // One engine serves all rows, so both settings are written on each pass and nothing
        // carries over from the row before.
        m_engine.SiteCRL = c.SiteCrl;
        m_engine.ChainEngine = c.ChainEngine;
        const auto info = Verify(c.Signature());
        // The signatures themselves are good in all rows; the certificate alone decides Valid.
        EXPECT_TRUE(info.SignValid);
        EXPECT_EQ(info.CertValid, c.CertValid);
        EXPECT_EQ(info.Valid, c.CertValid);
        EXPECT_EQ(info.CertTrustStatusErrorDescription, c.ErrorText);
        EXPECT_EQ(info.CertTrustStatusInfoDescription, c.InfoText);
        // This way leaves the signature value empty; the Avest way further down fills it.
        EXPECT_EQ(info.SignatureValue, "");
        EXPECT_EQ(m_certInfo.ProviderType(), 80u);
    }
}

TEST_F(VerifyTest, MachineEngineTrustsTheSystemRoots)
{
    // DER bytes under a .pem name: the root must be trusted whatever its file name suggests.
    WriteFile(m_systemRoots / "root.pem", Pki().Root.Der);
    m_engine.ChainEngine = ceLocalMachine;
    m_engine.SiteCRL = scFile;
    // An existing but empty folder means that nothing is revoked; a missing one would raise an
    // error.
    m_engine.DirectoryCRL = m_crlFolder.string();
    // The machine engine does not look into the user's CA folder, so the intermediate has to
    // travel in the message. Without it the chain is partial, as in the row about the machine
    // engine above.
    const auto info = Verify(test::SignDetachedCms(Pki().Signer, kText, {&Pki().Inter}));
    EXPECT_TRUE(info.Valid) << info.CertTrustStatusErrorDescription;
}

TEST_F(VerifyTest, CachedRevocationDataMissingLeavesTheStatusUnknown)
{
    // The root's list stays, but the signer's status can be read only from its issuer's list.
    // Without that list the certificate must be refused, not taken for unrevoked.
    fs::remove(m_home.UserData() / "store" / "CRL" / "inter.crl");
    const auto info = Verify(test::SignDetachedCms(Pki().Signer, kText));
    EXPECT_FALSE(info.CertValid);
    EXPECT_EQ(info.CertTrustStatusErrorDescription, kRevocationUnknown);
}

TEST_F(VerifyTest, FailuresBeforeAndDuringTheMessageCheck)
{
    const auto good = test::SignDetachedCms(Pki().Signer, kText);
    // An empty folder setting is reported before the signature is even looked at.
    m_engine.SiteCRL = scFile;
    // "not a signature" raises ECryptoError once it is parsed, as shown further down. A plain
    // runtime_error here therefore proves that the folder setting was checked earlier.
    try {
        Verify("not a signature");
        FAIL() << "no exception";
    } catch (const ECryptoError&) {
        FAIL() << "the folder setting must be checked first";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SimpleSignVerify: Не задано свойство DirectoryCRL ");
    }
    // A folder that does not exist is not taken for "nothing revoked".
    m_engine.DirectoryCRL = (m_home.root() / "missing").string();
    // The signature is good this time, so the folder is the one thing left to fail, and the
    // message must name its path.
    try {
        Verify(good);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
            "SimpleSignVerify: папка DirectoryCRL не найдена: " + m_engine.DirectoryCRL);
    }
    // Back to the cached lists; otherwise the missing folder would stop the checks below before
    // they reach the message.
    m_engine.SiteCRL = scStore;

    try {
        // One added character changes the signed bytes. This way raises for that, where the
        // CryptoService way returns a result with SignValid false.
        Verify(good, kText + "!");
        FAIL() << "a signature over other bytes must raise";
    } catch (const ECryptoError& e) {
        EXPECT_EQ(e.ErrorCode, 0x80091007u);
    }
    EXPECT_THROW(Verify("not a signature"), ECryptoError);
    try {
        // A well-formed message that holds certificates but no signer: it parses, so the failure
        // is not a cryptographic one.
        Verify(test::CertsOnlyCms(Pki().Signer));
        FAIL() << "no exception";
    } catch (const ECryptoError&) {
        FAIL() << "a message without signers is a plain error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Нет ни одного подписчика");
    }
}

TEST_F(VerifyTest, SigningTimeAndCertificateInfo)
{
    const auto info = Verify(test::SignDetachedCms(Pki().Signer, kText));
    ASSERT_TRUE(info.Valid);
    EXPECT_EQ(m_certInfo.CertRawData(), Pki().Signer.Der);
    // Times are counted in days, so 60.0 / 86400 allows one minute between signing and this check.
    // Comparing with NowUtc also fixes that the signing time is in UTC.
    EXPECT_NEAR(m_certInfo.SigningTime(), NowUtc(), 60.0 / 86400);
}

TEST(VerifyTexts, OpenSslResultsMapOntoTrustBits)
{
    using namespace platform;
    // The comparison is for equality, so a row also fails when extra bits are set. Several OpenSSL
    // errors share a bit, and the revocation list errors set two at once.
    const std::pair<int, std::uint32_t> rows[] = {
        {X509_V_OK, 0},
        {X509_V_ERR_CERT_HAS_EXPIRED, CERT_TRUST_IS_NOT_TIME_VALID},
        {X509_V_ERR_CERT_NOT_YET_VALID, CERT_TRUST_IS_NOT_TIME_VALID},
        {X509_V_ERR_CERT_REVOKED, CERT_TRUST_IS_REVOKED},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, CERT_TRUST_IS_NOT_SIGNATURE_VALID},
        {X509_V_ERR_INVALID_PURPOSE, CERT_TRUST_IS_NOT_VALID_FOR_USAGE},
        {X509_V_ERR_KEYUSAGE_NO_CERTSIGN, CERT_TRUST_IS_NOT_VALID_FOR_USAGE},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, CERT_TRUST_IS_UNTRUSTED_ROOT},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, CERT_TRUST_IS_UNTRUSTED_ROOT},
        {X509_V_ERR_UNABLE_TO_GET_CRL,
            CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION},
        {X509_V_ERR_CRL_HAS_EXPIRED,
            CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, CERT_TRUST_IS_PARTIAL_CHAIN},
        {X509_V_ERR_INVALID_CA, CERT_TRUST_INVALID_BASIC_CONSTRAINTS},
        {X509_V_ERR_PATH_LENGTH_EXCEEDED, CERT_TRUST_INVALID_BASIC_CONSTRAINTS},
        {X509_V_ERR_PERMITTED_VIOLATION, CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT},
        {X509_V_ERR_EXCLUDED_VIOLATION, CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT},
        {X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT},
        {X509_V_ERR_CERT_REJECTED, CERT_TRUST_IS_EXPLICIT_DISTRUST},
        // A failure without a bit of its own is never taken for a good chain.
        {X509_V_ERR_OUT_OF_MEM, CERT_TRUST_OTHER_ERROR},
    };
    for (const auto& [error, bits] : rows) {
        EXPECT_EQ(TrustErrorBitsOf(error), bits) << X509_verify_cert_error_string(error);
    }
}

TEST(VerifyTexts, UnknownStatusFallbacksAndTableOrder)
{
    // A bit without a text of its own is printed as a decimal number: 0x100000 is 1048576.
    EXPECT_EQ(ChainErrorStatusText(0x100000),
        "Неизвестная ошибка при проверке состояния сертификата : 1048576");
    EXPECT_EQ(ChainInfoStatusText(0), "Неизвестный статус состояния сертификата : 0");
    // Partial chain comes after the critical-extension text though its bit is lower.
    EXPECT_EQ(ChainErrorStatusText(0x8010000),
        "Сертификат не поддерживает критическое расширение.\r\n" + kPartial);
    // 0x21 is 0x20 and 0x01 together, untrusted root and expired. Both texts are given, the
    // expired one first.
    EXPECT_EQ(ChainErrorStatusText(0x21), kExpired + kUntrustedRoot);
    // A code without a text gives an empty string, without even the line that says the certificate
    // was revoked. RevocationInfo("") above relies on this.
    EXPECT_EQ(RevocationReasonText(7), "");
    EXPECT_EQ(RevocationReasonText(3), kRevokedLine + "\r\nПричина : Изменение принадлежности");
}

// The engine's own signatures (the SIGNSTRING path) verify, here and with openssl.
TEST_F(VerifyTest, SignatureOfTheEngineVerifies)
{
    platform::TProviderInfo provider;
    // Looked up by type 80; the name this fills in is needed below to build the container's FQCN.
    ASSERT_TRUE(platform::FindProvider("", 80, provider));
    // Stores the shared signer's key and certificate, so the chain of the resulting signature ends
    // in the root that SetUp trusted. The password must be the one SignByCont gives.
    ASSERT_TRUE(platform::CreateContainer(
        provider, "signer", Pki().Signer.Key.get(), "pw", Pki().Signer.Der));
    TContainerInfo container;
    m_engine.GetContainerInfo(platform::MakeFqcn(provider.name, "signer"), container, 80);
    std::string signature;
    TCertInfo signedBy;
    m_engine.SignByCont(&container, "pw", kText, signature, &signedBy, 0);
    // openssl checks first, so a mistake that signing and verifying share in the engine cannot
    // pass unseen.
    EXPECT_TRUE(test::OpensslVerifies(signature, kText));

    const auto info = Verify(signature);
    EXPECT_TRUE(info.Valid) << info.CertTrustStatusErrorDescription;
    EXPECT_EQ(info.CertTrustStatusInfoDescription, kValidInfo);
    EXPECT_GT(m_certInfo.SigningTime(), 0);
    // A trailing space is part of the signed content and is not trimmed away.
    EXPECT_THROW(Verify(signature, kText + " "), ECryptoError);
}

// CryptoService signs and judges; the engine reports its verdict.
TEST(VerifyCryptoService, SimulatorSignaturesVerify)
{
    testing::TTempDir dir;
    // Returns an id for each named certificate; the id of "a" serves below as the container's
    // FQCN. The folder must be complete before the simulator starts on it.
    auto ids = testing::MakeKeyFolder(dir.Path() / "keys",
        R"({"ca": {"2.5.4.3": "УЦ"}, "certs": [{"name": "a", "password": "pw", "subject": {"2.5.4.3": "Иванов"}}]})");
    testing::TSimProcess sim(dir.Path() / "keys");
    TSimpleSignVerify engine;
    engine.CryptoPort = sim.port();
    engine.CryptoSendTimeOut = 5;
    engine.CryptoReciveTimeOut = 10;
    test::TTempDataHome home;

    // Filled by hand instead of taken from a listing: the provider type sends the call to
    // CryptoService, and the FQCN picks the key there.
    TContainerInfo container;
    container.SetProviderType(CRYPTOSERVICE_PROVIDER_TYPE);
    container.SetFQCN(ids["a"]);
    std::string signature;
    TCertInfo signedBy;
    engine.SignByCont(&container, "pw", kText, signature, &signedBy, NowLocal());
    // On this way the signature comes back in Base64, while the container of type 80 above gave
    // DER, so it is decoded before openssl sees it.
    std::string der;
    ASSERT_TRUE(Base64ToStream(signature, der));
    EXPECT_TRUE(test::OpensslVerifies(der, kText));

    TEDInfo info;
    TCertInfo certInfo;
    engine.Verify(kText, signature, info, certInfo, 99999, 0);
    EXPECT_TRUE(info.Valid);
    EXPECT_EQ(info.CertTrustStatusInfoDescription, kVerifiedPreferredIssuerText);
    EXPECT_EQ(info.CertTrustStatusErrorDescription, "");
    EXPECT_EQ(certInfo.ProviderType(), 99999u);
    EXPECT_GT(certInfo.SigningTime(), 0);

    // The same info object as before, so the fields of the good result must be overwritten, the
    // info text included. Other content is a verdict here, not an exception: the certificate stays
    // valid and only the signature fails.
    engine.Verify(kText + "?", signature, info, certInfo, 99999, 0);
    EXPECT_FALSE(info.Valid);
    EXPECT_FALSE(info.SignValid);
    EXPECT_TRUE(info.CertValid);
    EXPECT_EQ(info.CertTrustStatusErrorDescription, "Подпись не соответствует данным");
    EXPECT_EQ(info.CertTrustStatusInfoDescription, "");

    // A CryptoService that is not there is a failure with its text, not a verdict.
    EXPECT_THROW(engine.Verify(kText, signature, info, certInfo, 99999, "127.0.0.1", 1, 1, 1, 0),
        std::runtime_error);
}

} // namespace
} // namespace quillor

#ifdef QUILLOR_KEYS
namespace quillor {
namespace {

// What a user runs to check what the agent signed.
TEST_F(VerifyTest, KeyToolVerifyCommand)
{
    const auto data = test::WriteTempFile(m_home.root() / "data.txt", kText);
    const auto der = test::WriteTempFile(
        m_home.root() / "sig.der", test::SignDetachedCms(Pki().Signer, kText));
    // The form of an agent's batch item, provider type and marks before the Base64 text, where the
    // file above is bare DER. The tool has to read both.
    const auto agentForm = test::WriteTempFile(m_home.root() / "sig.txt",
        "80!!!" + Base64Encode(test::SignDetachedCms(Pki().Revoked2, kText)));
    // The tool's path comes from the build and is quoted for the shell; each run adds its own
    // arguments.
    const auto tool = std::string("'") + QUILLOR_KEYS + "' verify ";
    {
        // No store is named on the command line, so the trust behind this result comes from the
        // store that SetUp wrote. The error stream is folded in to show in a failure.
        const auto [code, out] = test::Run(tool + "'" + data + "' '" + der + "' 2>&1");
        EXPECT_EQ(code, 0) << out;
        EXPECT_NE(out.find("Result: valid\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Signer: "), std::string::npos) << out;
        EXPECT_NE(out.find("Построенная цепочка сертификатов является полной."), std::string::npos)
            << out;
    }
    {
        // Uses the cached lists as a folder of revocation files, because the reason and time are
        // reported on that way and not with the store.
        const auto [code, out] = test::Run(tool + "'" + data + "' '" + agentForm + "' --crl-dir '"
            + (m_home.UserData() / "store" / "CRL").string() + "' 2>&1");
        EXPECT_EQ(code, 1) << out;
        EXPECT_NE(out.find("Result: NOT valid\n"), std::string::npos) << out;
        // The tool prints plain line feeds where the engine's text has "\r\n".
        EXPECT_NE(out.find("Причина : Компрометация ЦС\nВремя : 01.03.2024 12:34:56 (UTC)"),
            std::string::npos)
            << out;
    }
    {
        const auto other = test::WriteTempFile(m_home.root() / "other.txt", kText + "x");
        // Changed content also exits with 1, but as an error without a "Result:" line; a script
        // that needs to tell the two apart must read the output.
        const auto [code, out] = test::Run(tool + "'" + other + "' '" + der + "' 2>&1");
        EXPECT_EQ(code, 1) << out;
        EXPECT_EQ(out.find("Result:"), std::string::npos) << out;
    }
    {
        // The signature argument is left out: wrong usage has its own exit code, 2.
        const auto [code, out] = test::Run(tool + "'" + data + "' 2>&1");
        EXPECT_EQ(code, 2) << out;
    }
}

} // namespace
} // namespace quillor
#endif

#ifdef QUILLOR_AVEST_STUB
namespace quillor {
namespace {

std::string PemOf(const test::TPkiCert& cert, bool key)
{
    platform::TBioPtr bio(BIO_new(BIO_s_mem()));
    if (key) {
        // Without a cipher the key is written unencrypted, so no password is needed to read it.
        PEM_write_bio_PrivateKey(bio.get(), cert.Key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        PEM_write_bio_X509(bio.get(), cert.Cert.get());
    }
    // The pointer leads into the BIO's own buffer, which has no closing zero and goes with the
    // BIO, so the text is copied out by its length.
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// Signed and checked through the stand-in of the Avest message library.
TEST(VerifyAvest, MessageApiSignaturesVerify)
{
    test::TTempDataHome home;
    // Type 420 signs and verifies here; the entry of type 423 is there because it brings the
    // attribute certificate calls into the expected log.
    home.WriteProviders("[Avest CSP Bel]\nType=420\n[Avest CSP BelPro]\nType=423\n");
    const auto stubDir = home.root() / "avest-stub";
    fs::create_directories(stubDir / "attr");
    // Must be set before the engine first uses the library. It belongs to the whole process, so
    // the end of the test removes it.
    setenv("QUILLOR_AVEST_STUB_DIR", stubDir.c_str(), 1);
    const auto& signer = Pki().Signer;
    test::WriteTempFile(stubDir / "key.pem", PemOf(signer, true));
    test::WriteTempFile(stubDir / "cert.pem", PemOf(signer, false));
    // The text is stored in the ANSI code page, yet the subject string is expected to give "Минск"
    // back in UTF-8. The two lines are the two attributes whose values the expected calls read at
    // index 0 and 1.
    test::WriteTempFile(
        stubDir / "attr" / "1.attr", Utf8ToAnsi("1.3.6.1.4.1.40346.1=99\n2.5.4.7=Минск\n"));

    TSimpleSignVerify engine;
    engine.AvestLibraryName = QUILLOR_AVEST_STUB;
    // Has to follow the setting of AvestLibraryName, since the next line expects the library to be
    // bound by now.
    engine.GetCryptoProvidersType();
    ASSERT_TRUE(engine.IsAvestBound());
    TContainerInfo container;
    container.SetProviderName("Avest CSP Bel");
    container.SetProviderType(420);
    container.LoadCertAsCertCont(signer.Der.data(), static_cast<std::uint32_t>(signer.Der.size()));
    std::string signature;
    TCertInfo signedBy;
    engine.SignByCont(&container, "", kText, signature, &signedBy, 0);
    ASSERT_TRUE(test::OpensslVerifies(signature, kText));
    // Later attribute certificates of the folder must not matter: the message carries its own.
    fs::remove(stubDir / "attr" / "1.attr");

    TEDInfo info;
    TCertInfo certInfo;
    // A time far from now, so that finding it again as SigningTime shows that it came from this
    // argument. The half day has an exact binary value, so the test can compare for equality.
    const TDateTime checkedAt = 45000.5;
    const auto callLog = home.root() / "avest-calls.log";
    // Logging is on for this one Verify; the calls made by SignByCont above would otherwise stand
    // before the expected list.
    setenv("QUILLOR_AVEST_STUB_LOG", callLog.c_str(), 1);
    engine.Verify(kText, signature, info, certInfo, 420, checkedAt);
    unsetenv("QUILLOR_AVEST_STUB_LOG");
    // The calls in the order of Avest's call list and the verification steps: log in to verify;
    // the signed message opened (200) and given the content; its signature and the signer's
    // certificate found; verified with a revocation time (8000000); the signature value and the
    // certificate's encoding (attribute 45, no index) read, each size first; with a provider of
    // type 423 the message's attribute certificates enumerated (selector 803, 0, the message;
    // flags 0), each checked and, when its status says so, merged; then every handle closed and
    // the session last.
    const std::vector<std::string> expected {"AvCmLogin 4",
        "AvCmOpenMsg 200 " + std::to_string(signature.size()),
        "AvCmSetMsgContent " + std::to_string(kText.size()), "AvCmGetMsgSign", "AvCmFindCertBySign",
        "AvCmMsgVerifySign 8000000", "AvCmGetSignAttr 18 size", "AvCmGetSignAttr 18 data",
        "AvCmGetCertAttr 45 - size", "AvCmGetCertAttr 45 - data",
        "AvCmOpenCertEnum 1 803 0 message 0", "AvCmEnumGet 80", "AvCmVerifyCertStatus",
        "AvCmGetCertAttr 804 - size", "AvCmGetCertAttr 804 - data", "AvCmGetCertAttr 4162 0 size",
        "AvCmGetCertAttr 4162 0 data", "AvCmGetCertAttr 4162 1 size", "AvCmGetCertAttr 4162 1 data",
        "AvCmGetCertAttr 4162 0 size", "AvCmGetCertAttr 4163 0 size", "AvCmGetCertAttr 4162 0 data",
        "AvCmGetCertAttr 4163 0 data", "AvCmGetCertAttr 4162 1 size", "AvCmGetCertAttr 4163 1 size",
        "AvCmGetCertAttr 4162 1 data", "AvCmGetCertAttr 4163 1 data", "AvCmCloseHandle",
        "AvCmEnumGet 40", "AvCmCloseHandle", "AvCmCloseHandle", "AvCmCloseHandle",
        "AvCmCloseHandle", "AvCmLogout"};
    std::vector<std::string> calls;
    {
        std::ifstream lines(callLog);
        for (std::string line; std::getline(lines, line);) {
            calls.push_back(line);
        }
    }
    // The whole sequence is compared, so an added, missing or reordered library call fails the
    // test even when the verdict is right.
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(info.Valid);
    EXPECT_TRUE(info.SignValid);
    EXPECT_TRUE(info.CertValid);
    EXPECT_EQ(info.CertTrustStatusInfoDescription, kVerifiedPreferredIssuerText);
    EXPECT_EQ(info.CertTrustStatusErrorDescription, "");
    EXPECT_EQ(certInfo.CertRawData(), signer.Der);
    EXPECT_EQ(certInfo.ProviderType(), 420u);
    EXPECT_EQ(certInfo.SigningTime(), checkedAt);
    // The signer's name with its attributes must read the same after signing and after verifying.
    EXPECT_EQ(certInfo.SubjectString(), signedBy.SubjectString());
    EXPECT_NE(certInfo.SubjectString().find("2.5.4.7=Минск"), std::string::npos);

    // The signature value, read independently from the message.
    platform::TCmsPtr message;
    ASSERT_TRUE(platform::OpenSignedMessage(signature, message));
    // Borrowed from the message, which therefore has to live until the comparison below is done.
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(
        sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(message.get()), 0));
    // The engine reports the signature in Base64. The length is passed along because the raw bytes
    // may contain zeros.
    EXPECT_EQ(info.SignatureValue,
        Base64Encode(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
            static_cast<std::size_t>(ASN1_STRING_length(value)))));

    try {
        engine.Verify(kText + ".", signature, info, certInfo, 420, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The error names the library call that failed, here the one that checks the signature
        // over the content.
        EXPECT_NE(std::string(e.what()).find("(AvCmMsgVerifySign)"), std::string::npos) << e.what();
    }
    // info still held the good result from before, so false shows that Verify cleared it before it
    // threw.
    EXPECT_FALSE(info.Valid);
    unsetenv("QUILLOR_AVEST_STUB_DIR");
}

} // namespace
} // namespace quillor
#endif
