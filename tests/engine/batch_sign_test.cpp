// Batch signing of the engine: the list format, the ID-card batch against the card-reader
// simulator, CryptoService batches against its simulator, Avest batches through the stand-in
// library, attribute certificate import and key generation.
#include "common/base64.h"
#include "common/text.h"
#include "engine/batch_sign.h"
#include "engine/simplesignverify.h"
#include "platform/keycontainer.h"
#include "platform/providers.h"
#include "support/avest_stub_key.h"
#include "support/closed_port.h"
#include "support/cryptoservice_sim.h"
#include "support/idcard_sim.h"
#include "support/testcerts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/cms.h>

namespace quillor {
namespace {

using idcardtest::OpensslVerifiesDetached;
using idcardtest::TIdCardSimulator;

// Shorter runs of the same characters are ordinary text: "@!@!@" lacks the sixth character, so
// "a@!@!@b" remains one element.
const std::string kSep = "@!@!@!";
// Expected word for word when the key is of a kind that cannot sign batches. The comparison covers
// the whole string, so a change of wording in the engine must be repeated here.
const std::string kBatchMessage = "Пакетное подписание доступно только для криптографического ПО "
                                  "ЗАО \"НТЦ Контакт\" и ЗАО \"Авест\"";

// Runs the action and returns the text of what it threw, or "" when it ended normally. A case that
// expects "" therefore asserts success. Only exceptions derived from std::exception are turned
// into text; others leave the function.
std::string FailureOf(const std::function<void()>& action)
{
    try {
        action();
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Cuts at each separator and keeps empty parts, unlike SplitSignList, which refuses them. The
// result has one part more than there are separators: "a" followed by a separator gives {"a", ""},
// and text without one comes back as a single part. The size checks in the tests rely on that
// count.
std::vector<std::string> Split(const std::string& text, const std::string& separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (auto at = text.find(separator); at != std::string::npos;
         at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        // The next search begins behind the separator just found, so matches cannot overlap.
        start = at + separator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

// "<type>!!!<Base64>" -> the signature bytes; empty when the tag is not the expected one.
std::string Untag(const std::string& item, const std::string& type)
{
    // For type "424" the prefix is "424!!!", six characters, and what follows is decoded. Text
    // that does not decode also yields "", so callers cannot tell it from a wrong tag.
    const std::string prefix = type + "!!!";
    if (item.rfind(prefix, 0) != 0) {
        return "";
    }
    return Base64Decode(item.substr(prefix.size())).value_or("");
}

TEST(SignList, SplitsOnTheSeparatorAndRefusesEmptyElements)
{
    // Items is empty wherever Failure is set: a throw from SplitSignList happens before the
    // assignment, so the fresh vector stays as it was.
    struct TCase {
        std::string List;
        std::vector<std::string> Items;
        std::string Failure;
    };
    // The third case puts an element that begins with "!" right behind a separator. The leftmost
    // match wins, so the second element keeps all its six characters "!@!@!@". An empty element is
    // refused at the end, at the start and in the middle alike, while an entirely empty list has
    // its own message.
    const TCase cases[] = {
        {"one", {"one"}, ""},
        {"a" + kSep + "b", {"a", "b"}, ""},
        {"a@!@!@b" + kSep + "!@!@!@", {"a@!@!@b", "!@!@!@"}, ""},
        {"", {}, "Не передан объект для подписания"},
        {"a" + kSep, {}, "Нельзя подписывать пустые файлы"},
        {kSep + "a", {}, "Нельзя подписывать пустые файлы"},
        {"a" + kSep + kSep + "b", {}, "Нельзя подписывать пустые файлы"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.List);
        std::vector<std::string> items;
        EXPECT_EQ(FailureOf([&] { items = SplitSignList(c.List); }), c.Failure);
        EXPECT_EQ(items, c.Items);
    }
    // Starting from an empty string matters: the first append adds no separator, the second puts
    // one between the two items.
    std::string joined;
    for (const char* item : {"1!!!x", "2!!!y"}) {
        AppendSignListItem(joined, item);
    }
    EXPECT_EQ(joined, "1!!!x" + kSep + "2!!!y");
}

// One simulator serves the whole suite, and SetUp brings it back to a known state before each
// test. Each test gets its own engine, pointed at the simulator's address. SentData() reads back
// what the engine sent, so tests can check the requests as well as the signatures.
class IdCardBatch : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim = std::make_unique<TIdCardSimulator>(); }
    static void TearDownTestSuite() { sim.reset(); }
    void SetUp() override
    {
        // A failure configured by an earlier test must not carry over, and SentData() has to begin
        // empty. Mind the arrow in the next call: sim->reset() is the simulator's own method,
        // while sim.reset() would destroy the shared object and leave the pointer null.
        sim->Configure("{}");
        sim->reset();
        m_engine.IdCardReaderURL = sim->Url();
    }
    // Unwraps two layers: the log holds each request body as Base64, and the decoded body is JSON
    // whose "data" field is returned as sent, still in Base64. A body that does not decode becomes
    // "", on which the JSON parser throws, so the test fails instead of passing over the request.
    std::vector<std::string> SentData() const
    {
        std::vector<std::string> data;
        for (const auto& request : nlohmann::json::parse(sim->Requests())) {
            const auto body = Base64Decode(request["body_b64"].get<std::string>()).value_or("");
            data.push_back(nlohmann::json::parse(body)["data"]);
        }
        return data;
    }

    TSimpleSignVerify m_engine;
    static inline std::unique_ptr<TIdCardSimulator> sim;
};

TEST_F(IdCardBatch, StringsAreSignedAsTheirCodePageBytesOneRequestEach)
{
    // "✓" has no place in windows-1251 and is signed as its replacement.
    const std::vector<std::string> texts = {"Привет ✓", "second"};
    std::string signatures;
    // The last argument says what the elements are: false for text, which is converted to the code
    // page before signing, true for Base64 of file bytes.
    m_engine.SignStringArrayByIDCRD(texts[0] + kSep + texts[1], signatures, false);
    const auto items = Split(signatures, kSep);
    ASSERT_EQ(items.size(), 2u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The signature covers the code page bytes, so checking it against the UTF-8 text would
        // fail for the first element.
        const std::string ansi = Utf8ToAnsi(texts[i]);
        EXPECT_TRUE(OpensslVerifiesDetached(Untag(items[i], "424"), ansi, sim->CertFile())) << i;
    }
    // Pins the conversion itself, because the loop above uses the same function for its expected
    // bytes. The six Cyrillic letters take one byte each, then come the space and "?" in place of
    // the check mark.
    EXPECT_EQ(Utf8ToAnsi(texts[0]), "\xCF\xF0\xE8\xE2\xE5\xF2 ?");
    EXPECT_EQ(SentData(),
        (std::vector<std::string> {Base64Encode(Utf8ToAnsi(texts[0])), Base64Encode("second")}));
}

TEST_F(IdCardBatch, FilesGoToTheServiceAsTheyAreAndOneElementGivesNoSeparator)
{
    // The length is given because the first byte is zero: built from the literal alone, the string
    // would be empty. Three binary bytes and "pdf" make 6.
    const std::string file("\x00\x01\xFFpdf", 6);
    std::string signatures;
    m_engine.SignStringArrayByIDCRD(Base64Encode(file), signatures, true);
    EXPECT_EQ(signatures.find(kSep), std::string::npos);
    EXPECT_TRUE(OpensslVerifiesDetached(Untag(signatures, "424"), file, sim->CertFile()));
    EXPECT_EQ(SentData(), std::vector<std::string> {Base64Encode(file)});
}

TEST_F(IdCardBatch, EmptyElementsAndServiceFailuresSignNothingFurther)
{
    std::string signatures;
    // The trailing separator leaves an empty second element. The first one is valid but must not
    // be sent either.
    EXPECT_EQ(FailureOf([&] { m_engine.SignStringArrayByIDCRD("a" + kSep, signatures, false); }),
        "Нельзя подписывать пустые файлы");
    EXPECT_EQ(FailureOf([&] { m_engine.SignStringArrayByIDCRD("", signatures, true); }),
        "Не передан объект для подписания");
    // Both refusals come before any request, so the list is checked as a whole first.
    EXPECT_TRUE(SentData().empty());

    // The simulator now answers with status 400 and error 931, which the engine has to turn into
    // the wrong-password message.
    sim->Configure(R"({"status":400,"error":931})");
    EXPECT_EQ(
        FailureOf([&] { m_engine.SignStringArrayByIDCRD("a" + kSep + "b", signatures, false); }),
        "Некорректный пароль");
    // Two elements were given but one request was made: the batch ends at the first failure.
    EXPECT_EQ(SentData().size(), 1u);
}

TEST_F(IdCardBatch, SignByIdCardTagsWith424)
{
    std::string signature;
    std::int32_t type = 0;
    EXPECT_EQ(FailureOf([&] { m_engine.SignByIDCard("", signature, type, 0); }),
        "Нельзя подписывать пустые файлы");
    // The single call hands the type back in a parameter of its own and the signature as bare
    // Base64, where the batch joins them as "424!!!" and the Base64.
    m_engine.SignByIDCard("bytes", signature, type, 0);
    EXPECT_EQ(type, 424);
    EXPECT_TRUE(
        OpensslVerifiesDetached(Base64Decode(signature).value_or(""), "bytes", sim->CertFile()));
}

// Runs each key and list through SignStringArrayByCont and expects a refusal before anything
// reaches a signer. The closed port makes this visible: a request to CryptoService would end in
// another message than the one expected.
TEST(ContainerBatch, InputAndKeyKindAreCheckedBeforeAnythingIsSigned)
{
    test::TTempDataHome home;
    home.WriteProviders("[Software]\nType=80\n");
    TSimpleSignVerify engine;
    const test::TClosedPort closed; // no CryptoService: a call to it would fail differently
    engine.CryptoPort = closed.port();
    TContainerInfo software;
    software.SetProviderType(80);
    software.SetProviderName("Software");
    TContainerInfo avestUnbound; // an Avest key while the message API is not bound
    avestUnbound.SetProviderType(420);
    avestUnbound.SetProviderName("Avest CSP Bel");
    TContainerInfo cryptoService;
    cryptoService.SetProviderType(CRYPTOSERVICE_PROVIDER_TYPE);
    cryptoService.SetFQCN("id");

    struct TCase {
        const TContainerInfo* Key;
        std::string List;
        bool Base64;
        std::string Failure;
    };
    // The order of checks shows in the "Software" cases. With a good list the key kind is refused,
    // but with an empty list or element the list's own message comes first. The last case numbers
    // elements from 1 and finds the bad second one before the valid first one ("YQ==", that is
    // "a") is sent.
    const TCase cases[] = {
        {&software, "a" + kSep + "b", false, kBatchMessage},
        {&avestUnbound, "a", false, kBatchMessage},
        {&software, "", false, "Не передан объект для подписания"},
        {&software, "a" + kSep, false, "Нельзя подписывать пустые файлы"},
        {&cryptoService, "YQ==" + kSep, true, "Нельзя подписывать пустые файлы"},
        {&cryptoService, "YQ==" + kSep + "not base64!", true,
            "Элемент списка № 2 не является текстом в кодировке Base64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.List);
        // Starts non-empty so that the check below proves that a failed call clears the output.
        std::string signatures = "stale";
        TCertInfo info;
        EXPECT_EQ(FailureOf([&] {
            engine.SignStringArrayByCont(c.Key, "", c.List, signatures, info, 0, c.Base64);
        }),
            c.Failure);
        EXPECT_EQ(signatures, "");
    }
}

// The key folder is made once for the suite and removed after its last test; each test starts its
// own simulator on it, with its own options. The map leads from a certificate's name in the JSON
// to the id by which the engine addresses the key.
class CryptoServiceBatch : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = std::make_unique<testing::TTempDir>();
        ids = testing::MakeKeyFolder(dir->Path() / "keys",
            R"({"certs":[{"name":"signer","password":"secret","subject":{"2.5.4.3":"Сидоров"}}]})");
    }
    static void TearDownTestSuite() { dir.reset(); }

    static inline std::unique_ptr<testing::TTempDir> dir;
    static inline std::map<std::string, std::string> ids;
};

TEST_F(CryptoServiceBatch, EveryElementIsOneRequestAndVerifies)
{
    testing::TSimProcess sim(dir->Path() / "keys");
    TSimpleSignVerify engine;
    engine.CryptoPort = sim.port();
    TContainerInfo key;
    key.SetProviderType(CRYPTOSERVICE_PROVIDER_TYPE);
    // For a CryptoService key this field carries the id from the key folder, not a container path.
    key.SetFQCN(ids.at("signer"));
    const auto ca = dir->Path() / "keys" / "ca.pem";

    // Canonical Base64 goes to CryptoService as it came; other forms of the same bytes (a line
    // break, bits set behind the last byte) are decoded and encoded again.
    const std::vector<std::string> files
        = {std::string("\x00\x01\x02", 3), "second file", "second file", "third"};
    // The third text ends in "bGV=" where the canonical form is "bGU=". V is 010101 and U is
    // 010100, and the last two bits lie behind the final byte, so both decode to "le". The fourth
    // has a line break in the middle of "third".
    const std::vector<std::string> texts
        = {Base64Encode(files[0]), Base64Encode(files[1]), "c2Vjb25kIGZpbGV=", "dGhp\r\ncmQ="};
    // A precondition of the test: if the decoder refused the stray bits, the batch would fail on
    // this element and the encoding again would not be reached.
    ASSERT_EQ(Base64Decode(texts[2]), files[2]);
    std::string signatures;
    TCertInfo info;
    engine.SignStringArrayByCont(&key, "secret",
        texts[0] + kSep + texts[1] + kSep + texts[2] + kSep + texts[3], signatures, info, 0, true);
    const auto items = Split(signatures, kSep);
    // Stops here on a wrong count, since the loop indexes files by the position of the signature.
    ASSERT_EQ(items.size(), files.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The signature text CryptoService returns is itself Base64 of the CMS.
        const auto der = Base64Decode(Untag(items[i], "99999")).value_or("");
        EXPECT_TRUE(OpensslVerifiesDetached(der, files[i], ca)) << i;
    }
    // The batch also fills in the certificate data of the signer, here recognised by its common
    // name.
    EXPECT_NE(info.SubjectString().find("Сидоров"), std::string::npos) << info.SubjectString();

    // With a wrong password any message will do; the test does not fix its text.
    EXPECT_NE(FailureOf([&] {
        engine.SignStringArrayByCont(&key, "wrong", "text", signatures, info, 0, false);
    }),
        "");
}

TEST_F(CryptoServiceBatch, KeyGenerationHandsTheSubscriberDataOver)
{
    testing::TSimProcess sim(dir->Path() / "keys", {"--iap-keys", "split"});
    TSimpleSignVerify engine;
    engine.CryptoPort = sim.port();
    std::string request;
    std::string signKey = "stale";
    std::string crptKey = "stale";
    engine.GenerateContactKeys(
        "<Subscriber><CommonName>Abonent</CommonName></Subscriber>", request, signKey, crptKey);
    // d2i_X509_REQ moves the pointer it is given, hence a separate variable. A successful parse
    // shows that the request comes back as raw DER, not as Base64 text.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(request.data());
    platform::TOsslPtr<X509_REQ, X509_REQ_free> csr(
        d2i_X509_REQ(nullptr, &p, static_cast<long>(request.size())));
    ASSERT_TRUE(csr);
    EXPECT_FALSE(signKey.empty());
    EXPECT_FALSE(crptKey.empty());

    // Without subscriber data the call must fail with the engine's own message.
    EXPECT_EQ(FailureOf([&] { engine.GenerateContactKeys("", request, signKey, crptKey); }),
        "Ошибка при считывании потока");
}

// The unsigned attribute under which the stand-in library puts the attribute certificates a
// signature carries.
const char* kCarriedAttrOid = "2.25.52706011203041106669687877133349396724";

// Returns the content of each attribute of that type in the first signer, in the order stored.
// Unreadable input gives a marker instead of an empty list, so a broken signature cannot pass for
// one that carries no certificates.
std::vector<std::string> CarriedAttrCerts(const std::string& der)
{
    std::vector<std::string> result;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    platform::TOsslPtr<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (!cms) {
        return {"<not a CMS>"};
    }
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    // The second argument, 1, makes OpenSSL accept the dotted number only and not look it up as a
    // name.
    platform::TOsslPtr<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(kCarriedAttrOid, 1));
    // The search starts at -1, meaning before the first attribute, and continues behind the last
    // hit. A negative result means there are no more.
    for (int at = CMS_unsigned_get_attr_by_OBJ(signer, oid.get(), -1); at >= 0;
         at = CMS_unsigned_get_attr_by_OBJ(signer, oid.get(), at)) {
        X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(signer, at);
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
        const ASN1_OCTET_STRING* octets = value->value.octet_string;
        // The octets still belong to the CMS structure, which is freed on return, so they are
        // copied with their explicit length.
        result.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(octets)),
            static_cast<std::size_t>(ASN1_STRING_length(octets)));
    }
    return result;
}

class AvestBatch : public ::testing::Test {
protected:
    test::TTempDataHome m_home;
    std::filesystem::path m_stubDir = m_home.root() / "avest-stub";
    TSimpleSignVerify m_engine;
    TContainerList m_list;
    const test::TClosedPort m_cryptoService; // CryptoService is not running

    void SetUp() override
    {
        m_home.WriteProviders("[Avest CSP Bel]\nType=420\n");
        std::filesystem::create_directories(m_stubDir / "attr");
        // The variable belongs to the whole process, so TearDown removes it again. It is set
        // before the listing, by the end of which the library has to be bound.
        setenv("QUILLOR_AVEST_STUB_DIR", m_stubDir.c_str(), 1);
        const auto cert = test::MakeCert({.Subject = {{"2.5.4.3", "Avest Holder"}}});
        ASSERT_TRUE(test::InstallAvestStubKey(m_stubDir, cert));
        m_engine.AvestLibraryName = QUILLOR_AVEST_STUB;
        m_engine.CryptoPort = m_cryptoService.port();
        m_engine.GetContainerList(m_list, coListWithCert);
        ASSERT_EQ(m_list.Count(), 1u);
        // With an unbound library each batch would end in kBatchMessage, as the avestUnbound case
        // above shows, so the test stops here.
        ASSERT_TRUE(m_engine.IsAvestBound());
    }
    void TearDown() override { unsetenv("QUILLOR_AVEST_STUB_DIR"); }

    // Signs the texts as one batch and returns the signatures, each checked against its text.
    std::vector<std::string> SignBatch(const std::vector<std::string>& texts, TCertInfo& info)
    {
        std::string joined;
        for (const auto& t : texts) {
            AppendSignListItem(joined, t);
        }
        std::string signatures;
        m_engine.SignStringArrayByCont(m_list.Object(0), "", joined, signatures, info, 0, false);
        std::vector<std::string> ders;
        const auto items = Split(signatures, kSep);
        EXPECT_EQ(items.size(), texts.size());
        // A wrong number of signatures is reported above without ending the function, so the loop
        // is bounded by both sizes.
        for (std::size_t i = 0; i < items.size() && i < texts.size(); ++i) {
            ders.push_back(Untag(items[i], "420"));
            EXPECT_TRUE(OpensslVerifiesDetached(ders.back(), Utf8ToAnsi(texts[i]))) << i;
        }
        return ders;
    }
};

TEST_F(AvestBatch, OnlyTheFirstMessageCarriesTheAttributeCertificates)
{
    // Placed before the batch is signed; the file's text is what the first message is expected to
    // carry, line break included.
    test::WriteTempFile(m_stubDir / "attr" / "1.attr", "1.3.6.1.4.1.40346.1=7\n");
    TCertInfo info;
    const auto ders = SignBatch({"один", "два", "три"}, info);
    ASSERT_EQ(ders.size(), 3u);
    EXPECT_EQ(CarriedAttrCerts(ders[0]), std::vector<std::string> {"1.3.6.1.4.1.40346.1=7\n"});
    EXPECT_TRUE(CarriedAttrCerts(ders[1]).empty());
    EXPECT_TRUE(CarriedAttrCerts(ders[2]).empty());
    // The merge of the first message only: the attribute appears once.
    const std::string subject = info.SubjectString();
    // Equal first and last positions mean one occurrence, but also hold when there is none, since
    // both are then npos. The next check rules that out.
    EXPECT_EQ(subject.find("1.3.6.1.4.1.40346.1=7"), subject.rfind("1.3.6.1.4.1.40346.1=7"));
    EXPECT_NE(subject.find("1.3.6.1.4.1.40346.1=7"), std::string::npos) << subject;
}

TEST_F(AvestBatch, AnImportedAttributeCertificateTravelsWithLaterSignatures)
{
    TCertInfo info;
    // The baseline: with nothing in the attribute folder, a signature carries no attribute
    // certificate.
    EXPECT_TRUE(CarriedAttrCerts(SignBatch({"до импорта"}, info)[0]).empty());
    // The import is a separate call, and its effect has to last into the next batch of the same
    // engine.
    m_engine.ImportAvestAttrCertifite("1.3.6.1.4.1.40346.1=1\n");
    TCertInfo after;
    EXPECT_EQ(CarriedAttrCerts(SignBatch({"после импорта"}, after)[0]),
        std::vector<std::string> {"1.3.6.1.4.1.40346.1=1\n"});
    // The library's own refusal of an empty certificate names the step.
    const std::string failure = FailureOf([&] { m_engine.ImportAvestAttrCertifite(""); });
    EXPECT_NE(failure.find("(AvCmImport)"), std::string::npos) << failure;
}

TEST(AttrCertImport, WithoutAnAvestProviderNothingIsLoaded)
{
    test::TTempDataHome home;
    home.WriteProviders("[Software]\nType=80\n");
    TSimpleSignVerify engine;
    // Points to a library that cannot be loaded, yet the expected message speaks of the provider
    // that is not installed, and the engine stays unbound.
    engine.AvestLibraryName = "/nonexistent/libAvCryptMail.so";
    EXPECT_EQ(FailureOf([&] { engine.ImportAvestAttrCertifite("x"); }),
        "Для импорта атрибутного сертификата необходимо установить криптопровайдер Avest CSP "
        "соответствующей версии.");
    EXPECT_FALSE(engine.IsAvestBound());
}

} // namespace
} // namespace quillor
