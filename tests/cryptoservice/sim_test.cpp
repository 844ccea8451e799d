// The client against the CryptoService simulator: transport faults, a closed port, and the four
// entry points end to end with real keys. Every signature is checked with openssl.

#include "common/base64.h"
#include "common/datetime.h"
#include "cryptoservice/cryptoservice.h"
#include "cryptoservice/operation.h"
#include "cryptoservice/requests.h"
#include "cryptoservice/transport.h"
#include "support/closed_port.h"
#include "support/cryptoservice_sim.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace quillor {
namespace {

using testing::TSimProcess;
using testing::TTempDir;

const char* kHost = "127.0.0.1";

// Leaving out the time gives midnight, so At(2024, 2, 29) equals a date-only value. The seventh
// part is fixed at 0, which keeps the expected times on whole seconds.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return EncodeDateTime(TDateTimeParts {y, mo, d, h, mi, s, 0});
}

// Counts the entries of /proc/self/fd. The total includes ".", ".." and the descriptor opendir
// itself holds, so only the difference between two calls means anything.
int OpenDescriptors()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) {
            ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before openssl is started on the file. Binary mode and std::string keep NUL bytes, and an
// existing file is replaced.
void WriteFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that does not exist gives an empty vector, so a recording that was not made shows up in
// the callers' size assertions.
std::vector<std::string> ReadLines(const std::filesystem::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The first password mixes XML markup, a quote and a non-ASCII letter, so it survives only if the
// client escapes and encodes it correctly. The third certificate is limited to key agreement and
// must stay out of the signing list. The second one has no extensions, which makes it the negative
// case for the visitor flag.
const char* kSpec = R"({
  "ca": {"2.5.4.3": "Тестовый УЦ", "2.5.4.10": "УЦ"},
  "certs": [
    {"name": "ivanov", "password": "p<&>\"ё", "subject": {"2.5.4.3": "Иванов Иван", "2.5.4.10": "ООО Ромашка",
       "2.5.4.6": "BY", "1.3.6.1.4.1.12156.2.2.17": "MP1234567"},
     "not_before": "2024-03-01T00:00:00", "not_after": "2099-03-01T00:00:00",
     "national": {"1.2.112.1.3.1.1.1.4.1": "190000001"},
     "extensions_xml": "<Procuration><ProcurationType>Доверенность</ProcurationType><ProcurationIssueDate>2024-02-29</ProcurationIssueDate></Procuration><Zarvel-TradePermissions><Zarvel-VisitorPermission/></Zarvel-TradePermissions>"},
    {"name": "petrov", "password": "secret", "subject": {"2.5.4.3": "Петров"}},
    {"name": "crypt", "password": "x", "subject": {"2.5.4.3": "Шифрование"}, "key_usage": ["key_agreement"]}
  ]})";

// One key folder for the whole suite: making keys is the slow part.
class CryptoServiceSimTest : public ::testing::Test {
protected:
    // gtest runs this once before the first test of the suite. The map from MakeKeyFolder turns
    // the names used in kSpec into the certificate identifiers that the requests need.
    static void SetUpTestSuite()
    {
        s_dir = new TTempDir();
        s_ids = testing::MakeKeyFolder(s_dir->Path() / "keys", kSpec);
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static std::filesystem::path Keys() { return s_dir->Path() / "keys"; }

    // Static because gtest builds a new fixture object for each test, while the folder has to
    // outlive them all. The pointer is raw, so TearDownTestSuite deletes it by hand.
    static inline TTempDir* s_dir = nullptr;
    // Look-ups use operator[], which adds an empty identifier for a name that kSpec does not
    // contain, so names here must match the spec exactly.
    static inline std::map<std::string, std::string> s_ids;
};

// Checks the framing layer alone. "no-declaration" counts as a success here because the transport
// delivers the bytes without judging the XML; the next test shows the same answer being refused by
// the parser.
TEST_F(CryptoServiceSimTest, TransportAgainstFaultModes)
{
    TRequestsCreatorForCS builder;
    // The request is built once and its buffer is sent again in each round, so builder has to
    // outlive the loop.
    builder.CreateBufForSignCertificateList();
    struct TCase {
        const char* Fault;
        bool Ok;
    };
    // The order matters: "none" must come before "split", because it fills the reference that the
    // split answer is compared with.
    const TCase cases[] = {
        {"none", true},
        {"type-60", true},
        {"split", true},
        {"no-declaration", true},
        {"wrong-type", false},
        {"close-mid-body", false},
        {"stall", false},
        {"zero-length", false},
        {"top-bit-length", false},
        {"huge-length", false},
    };
    std::string reference;
    for (const auto& c : cases) {
        // The fault is a start-up argument of the simulator, so each case gets its own process and
        // its own port.
        TSimProcess sim(Keys(), {"--fault", c.Fault});
        // ru_maxrss is a high-water mark in KiB on Linux and does not fall again, so the growth
        // has to be measured per case. The limit of 256 * 1024 KiB is 256 MiB, far below a buffer
        // of almost 2 GiB.
        rusage before {};
        ::getrusage(RUSAGE_SELF, &before);
        TWinsockNetworkManager transport(kHost, sim.port(), 5, 1);
        // Starts with old text to prove that a successful exchange clears the message and a failed
        // one overwrites it.
        std::string message = "stale";
        EXPECT_EQ(transport.SendRequstAndReciveResponse(
                      0x61, builder.BufferForPackage(), builder.SizeBufferForPackage(), message),
            c.Ok)
            << c.Fault;
        if (c.Ok) {
            EXPECT_EQ(message, "") << c.Fault;
            EXPECT_EQ(transport.SizeXmlBufferFromCS(),
                static_cast<std::int32_t>(transport.XmlBufferFromCS().size()));
            EXPECT_NE(transport.XmlBufferFromCS().find("<OperationResponse"), std::string::npos);
            if (std::string(c.Fault) == "none") {
                reference = transport.XmlBufferFromCS();
            } else if (std::string(c.Fault) == "split") {
                // Byte equality with the answer from the "none" round shows that no part was lost,
                // repeated or swapped when the pieces were joined.
                EXPECT_EQ(transport.XmlBufferFromCS(), reference) << "split answer reassembled";
            }
        } else {
            // The failing faults share one message, so a caller cannot tell a stall from a bad
            // length. The size must be 0 so that no partial answer is taken for a document.
            EXPECT_EQ(message, "НЕ удалось получить пакет от CryptoServise") << c.Fault;
            EXPECT_EQ(transport.SizeXmlBufferFromCS(), 0);
        }
        rusage after {};
        ::getrusage(RUSAGE_SELF, &after);
        // An announced length of almost 2 GiB must not be allocated before the bytes arrive.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L * 1024) << c.Fault;
    }
}

// Both answers pass the transport and fail later, at different stages: one when the root element
// is fetched, the other while the certificate list is read. The expected texts keep their trailing
// space because the comparison is exact.
TEST_F(CryptoServiceSimTest, AnswersThatReachTheParserBroken)
{
    const std::pair<const char*, const char*> cases[] = {
        {"no-declaration", "НЕ удалось получить корневой элемент из xml: "},
        {"malformed", "Ошибка при получении списка сертификатов из xml-буфера. "},
    };
    for (const auto& [fault, expected] : cases) {
        TSimProcess sim(Keys(), {"--fault", fault});
        // Two default entries are put in beforehand, so the final check proves that a failure
        // empties the list and does not merely leave it alone.
        TArrayCertificateInfo list(2);
        std::string message;
        EXPECT_FALSE(GetCertificateListFromCS(list, message, kHost, sim.port(), 5, 5));
        EXPECT_EQ(message, expected);
        EXPECT_TRUE(list.empty());
    }
}

// Plain TEST and not TEST_F, because no keys are needed when nothing answers.
TEST(CryptoServiceDown, FailsAtOnceAndLeavesNoSocketOpen)
{
    const test::TClosedPort closed;
    const int port = closed.port();
    // Taken after the closed port object exists, so any descriptor that object holds is counted on
    // both sides of the comparison.
    const int before = OpenDescriptors();
    // A numeric address, a name that must be resolved and a string that is no host at all must end
    // in the same message.
    for (const char* host : {"127.0.0.1", "localhost", "not an address"}) {
        TArrayCertificateInfo list;
        std::string message;
        // The limits of 300 and 600 are far longer than a test may take, so the failure has to
        // come from the refused connection and not from a time limit running out.
        EXPECT_FALSE(GetCertificateListFromCS(list, message, host, port, 300, 600)) << host;
        EXPECT_EQ(message, "Winsock НЕ удалось установить связь с CryptoServise") << host;
        ByteArray signature;
        TCertificateInfo info;
        EXPECT_FALSE(SignStreamWithCS(
            "id", "pw", "data", NowLocal(), signature, info, message, host, port, 300, 600));
        EXPECT_EQ(message, "Winsock НЕ удалось установить связь с CryptoServise") << host;
    }
    // Three hosts with two calls each make six failed attempts; a socket left open by one of them
    // would raise the count.
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(CryptoServiceDown, ConnectionThatIsNeverAcceptedGivesUpWithTheConnectMessage)
{
    // A listener whose accept queue is full drops further connection attempts, as a dead host
    // does; the client must give up within its time-out instead of the system's minutes.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind. getsockname then writes it back
    // into address, where the fillers and the client read it.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // With a backlog of 0 Linux still queues one connection, so a single filler might not be
    // enough; three make sure the queue is full.
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, because connect on a full queue would otherwise hang the test itself. The
        // result is ignored: a filler only has to occupy or overflow the queue.
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // The fillers stay open until the client has given up, since closing them earlier could
        // disturb the full queue. The short sleep after the loop gives the kernel time to finish
        // the handshakes.
        fillers.push_back(filler);
    }
    ::usleep(200 * 1000);

    TRequestsCreatorForCS builder;
    builder.CreateBufForSignCertificateList();
    TWinsockNetworkManager transport(kHost, ntohs(address.sin_port), 1, 1);
    std::string message;
    EXPECT_FALSE(transport.SendRequstAndReciveResponse(
        0x61, builder.BufferForPackage(), builder.SizeBufferForPackage(), message));
    EXPECT_EQ(message, "Winsock НЕ удалось установить связь с CryptoServise");
    for (const int filler : fillers) {
        ::close(filler);
    }
    ::close(listener);
}

// Follows the fields of kSpec through the certificate, the simulator's answer and the parser into
// TCertificateInfo.
TEST_F(CryptoServiceSimTest, CertificateListOfSigningCertificates)
{
    TSimProcess sim(Keys());
    TArrayCertificateInfo list;
    std::string message;
    ASSERT_TRUE(GetCertificateListFromCS(list, message, kHost, sim.port(), 5, 5)) << message;
    EXPECT_EQ(message, "");
    ASSERT_EQ(list.size(), 2u) << "the key-agreement certificate is not a signing certificate";
    // The order of the list is not assumed. The entry with the first identifier becomes ivanov and
    // the other petrov, and the two identifier checks below catch a list that holds neither or
    // repeats one.
    const auto& ivanov = list[0].IDCertificate == s_ids["ivanov"] ? list[0] : list[1];
    const auto& petrov = list[0].IDCertificate == s_ids["ivanov"] ? list[1] : list[0];
    EXPECT_EQ(ivanov.IDCertificate, s_ids["ivanov"]);
    EXPECT_EQ(petrov.IDCertificate, s_ids["petrov"]);
    EXPECT_EQ(ivanov.SubjectCommonName, "Иванов Иван");
    EXPECT_EQ(ivanov.SubjectOrganizationName, "ООО Ромашка");
    EXPECT_EQ(ivanov.PassportInfo, "MP1234567");
    EXPECT_EQ(ivanov.IssuerCommonName, "Тестовый УЦ");
    // The value comes from the "national" part of the spec and not from the subject, unlike
    // PassportInfo, which is a subject attribute.
    EXPECT_EQ(ivanov.UNP, "190000001");
    // The document type, its date and the visitor flag below come from the XML in the
    // certificate's extensions; 2024-02-29 there becomes a date with no time part.
    EXPECT_EQ(ivanov.SubjectCredentialDocum, "Доверенность");
    EXPECT_DOUBLE_EQ(ivanov.SubjectCredentialDate, At(2024, 2, 29));
    EXPECT_TRUE(ivanov.IsCanBeVisitor);
    EXPECT_FALSE(petrov.IsCanBeVisitor);
    EXPECT_FALSE(ivanov.PublicKey.empty());
    EXPECT_LT(ivanov.ValidFrom, NowUtc());
    EXPECT_GT(ivanov.ValidTo, NowUtc());
    // Fixes the display form: name, organisation in brackets, dates as day.month.year, then the
    // issuer's name.
    EXPECT_EQ(ivanov.CertSubjectName(),
        "Иванов Иван (ООО Ромашка) на период с 01.03.2024 по 01.03.2099 Тестовый УЦ");
}

TEST_F(CryptoServiceSimTest, SignsVerifiablyWithTheRequestedSigningTime)
{
    TTempDir work;
    const auto record = work.Path() / "requests.jsonl";
    // With --record the simulator writes one JSON line per request it receives, which the end of
    // the test reads back.
    TSimProcess sim(Keys(), {"--record", record.string()});
    const std::string content = "Договор № 5: оплата 100 BYN\n";
    const TDateTime signingTime = At(2024, 11, 15, 14, 5, 0);
    ByteArray signature;
    TCertificateInfo info;
    std::string message;
    // The password holds <, &, > and a quote, so signing succeeds only if they are escaped in the
    // request and restored by the simulator's parser.
    ASSERT_TRUE(SignStreamWithCS(s_ids["ivanov"], "p<&>\"ё", content, signingTime, signature, info,
        message, kHost, sim.port(), 5, 10))
        << message;
    EXPECT_EQ(message, "");
    EXPECT_EQ(info.IDCertificate, s_ids["ivanov"]);
    EXPECT_EQ(info.SubjectCommonName, "Иванов Иван");

    // Independent check: openssl verifies the detached signature over the signed bytes and the CA.
    const auto der = Base64Decode(signature);
    ASSERT_TRUE(der.has_value());
    WriteFile(work.Path() / "sig.der", *der);
    WriteFile(work.Path() / "data.bin", content);
    std::string output;
    // The signature does not contain the data, so -content supplies it. -CAfile makes openssl
    // check the chain up to the test CA, and -purpose any lifts the demand for an e-mail
    // certificate.
    EXPECT_EQ(
        testing::RunProgram({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
            (work.Path() / "sig.der").string(), "-content", (work.Path() / "data.bin").string(),
            "-CAfile", (Keys() / "ca.pem").string(), "-purpose", "any", "-out", "/dev/null"}),
        0);
    // One added byte must break the signature. -noverify turns off the chain check, so a
    // certificate problem cannot be the cause of the failure.
    WriteFile(work.Path() / "other.bin", content + "x");
    EXPECT_NE(testing::RunProgram({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                  (work.Path() / "sig.der").string(), "-content",
                  (work.Path() / "other.bin").string(), "-noverify", "-out", "/dev/null"}),
        0);
    ASSERT_EQ(testing::RunProgram({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in",
                                      (work.Path() / "sig.der").string()},
                  &output),
        0);
    // The time appears as 14:05:00 GMT, just as it was passed in, so the client must not shift it
    // by the local time zone.
    EXPECT_NE(output.find("UTCTIME:Nov 15 14:05:00 2024 GMT"), std::string::npos) << output;

    // What went over the wire: one sign document, the password's markup restored by the parser.
    const auto lines = ReadLines(record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"type\": 98"), std::string::npos) << lines[0];
}

TEST_F(CryptoServiceSimTest, RequestsOnTheWire)
{
    TTempDir work;
    const auto record = work.Path() / "requests.jsonl";
    TSimProcess sim(Keys(), {"--record", record.string()});
    ByteArray signature;
    TCertificateInfo info;
    std::string message;
    // The length 3 is given because a plain literal would end at its first NUL. The bytes 00 01 02
    // encode to "AAEC", which is checked in the recorded document.
    ASSERT_TRUE(SignStreamWithCS(s_ids["petrov"], "secret", std::string("\x00\x01\x02", 3),
        At(2024, 3, 5, 9, 7, 3), signature, info, message, kHost, sim.port(), 5, 10))
        << message;
    // An empty stream fails before anything is sent.
    EXPECT_FALSE(SignStreamWithCS(s_ids["petrov"], "secret", "", NowLocal(), signature, info,
        message, kHost, sim.port(), 5, 10));
    EXPECT_EQ(message, "Ошибка при считывании потока");
    TArrayCertificateInfo list;
    ASSERT_TRUE(GetCertificateListFromCS(list, message, kHost, sim.port(), 5, 5));

    const auto lines = ReadLines(record);
    // Three calls were made but only two lines exist, which proves that the empty stream did not
    // reach the simulator.
    ASSERT_EQ(lines.size(), 2u) << "one connection and one document per call";
    std::vector<std::string> types;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The simulator numbers its connections from 1, so line i must carry i + 1; a reused
        // connection would repeat a number.
        EXPECT_NE(lines[i].find("\"connection\": " + std::to_string(i + 1)), std::string::npos);
        // The 8 is the length of the searched text "xml": " with its quotes and space, so start
        // lands on the first character of the document. The last quote on the line ends it, which
        // requires xml to be the last string in the record.
        const auto start = lines[i].find("\"xml\": \"") + 8;
        std::string xml = lines[i].substr(start, lines[i].rfind('"') - start);
        // Undo the JSON escaping of quotes for the document.
        for (std::size_t p; (p = xml.find("\\\"")) != std::string::npos;) {
            xml.replace(p, 2, 1, '"');
        }
        pugi::xml_document document;
        ASSERT_TRUE(document.load_string(xml.c_str())) << xml;
        // pugixml returns an empty string for an absent attribute, so a missing Type shows up as a
        // mismatch in the final comparison and not as a crash.
        types.push_back(document.document_element().attribute("Type").value());
        if (i == 0) {
            const auto root = document.document_element();
            EXPECT_STREQ(root.child("Content").text().get(), "AAEC");
            // The parts of the signing time are written without leading zeros: 9:07:03 on 5 March
            // becomes 2024-3-5T9:7:3Z.
            EXPECT_STREQ(root.child("SigningTime").text().get(), "2024-3-5T9:7:3Z");
            EXPECT_STREQ(root.child("Password").text().get(), "secret");
        }
    }
    EXPECT_EQ(types, (std::vector<std::string> {"sign", "privateKeysEnumeration"}));
}

// The service's own wording must reach the caller unchanged, and a refusal must leave no signature
// behind.
TEST_F(CryptoServiceSimTest, SigningRefusalsCarryCryptoServicesText)
{
    TSimProcess sim(Keys());
    // The second password differs from the right one only in its last letter, е for ё, so it is
    // refused only if non-ASCII letters arrive intact. The third case has an identifier that is in
    // no certificate, and the text must quote it.
    const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
        {{s_ids["ivanov"], "wrong"}, "Неверный пароль доступа к личному ключу"},
        {{s_ids["ivanov"], "p<&>\"е"}, "Неверный пароль доступа к личному ключу"},
        {{"00FF", "secret"}, "Сертификат с идентификатором 00FF не найден"},
    };
    for (const auto& [credentials, expected] : cases) {
        ByteArray signature;
        TCertificateInfo info;
        std::string message;
        EXPECT_FALSE(SignStreamWithCS(credentials.first, credentials.second, "data", NowLocal(),
            signature, info, message, kHost, sim.port(), 5, 10));
        EXPECT_EQ(message, expected);
        EXPECT_TRUE(signature.empty());
    }
}

// The return value tells whether a verdict was obtained, not what it is: a tampered signature
// still returns true and is reported through SignatureValid.
TEST_F(CryptoServiceSimTest, VerifiesGoodAndTamperedSignatures)
{
    TSimProcess sim(Keys());
    const TDateTime signingTime = At(2025, 6, 1, 12, 0, 0);
    ByteArray signature;
    TCertificateInfo signer;
    std::string message;
    ASSERT_TRUE(SignStreamWithCS(s_ids["petrov"], "secret", "payload", signingTime, signature,
        signer, message, kHost, sim.port(), 5, 10))
        << message;

    TVerifyInfo verdict;
    TCertificateInfo info;
    ASSERT_TRUE(VerifySignatureWithCS(
        "payload", signature, verdict, info, message, kHost, sim.port(), 5, 10))
        << message;
    EXPECT_TRUE(verdict.SignatureValid);
    EXPECT_TRUE(verdict.CertificateValid);
    // The date is read back out of the signature, so this closes the loop from SignStreamWithCS to
    // VerifySignatureWithCS.
    EXPECT_DOUBLE_EQ(verdict.SigningDate, signingTime);
    EXPECT_EQ(info.IDCertificate, s_ids["petrov"]);

    TVerifyInfo tampered;
    // Only the case of the last letter changes, so the length is the same and the content alone
    // has to give the mismatch.
    ASSERT_TRUE(VerifySignatureWithCS(
        "payloaD", signature, tampered, info, message, kHost, sim.port(), 5, 10))
        << message;
    EXPECT_FALSE(tampered.SignatureValid);
    EXPECT_EQ(tampered.SignatureValidDescription, "Подпись не соответствует данным");

    TVerifyInfo empty;
    EXPECT_FALSE(
        VerifySignatureWithCS("", signature, empty, info, message, kHost, sim.port(), 5, 10));
    EXPECT_EQ(message, "Ошибка при считывании потока");
}

TEST_F(CryptoServiceSimTest, CreatesIapBytesAndPublicKeys)
{
    const std::string soap
        = "<?xml version=\"1.0\"?><Envelope><Body><CommonName>Иванов</CommonName>"
          "</Body></Envelope>";
    TTempDir work;
    // In "public" mode the answer fills only the signing key; in "split" mode it fills both keys.
    for (const char* mode : {"public", "split"}) {
        TSimProcess sim(Keys(), {"--iap-keys", mode});
        ByteArray iap;
        // Old values are put in so that the "public" round proves an absent second key is cleared
        // and not left over from before.
        std::string signKey = "old", crptKey = "old", message;
        ASSERT_TRUE(CreateIAPWithCS(soap, iap, signKey, crptKey, message, kHost, sim.port(), 5, 10))
            << message;
        EXPECT_FALSE(signKey.empty());
        EXPECT_EQ(crptKey.empty(), std::string(mode) == "public");
        // The IAP is the raw DER of a certificate request that openssl accepts as self-consistent.
        WriteFile(work.Path() / "iap.der", iap);
        std::string output;
        // -verify checks the request's signature against the public key inside it. The name option
        // -esc_msb prints Cyrillic bytes as they are; escaped output would not contain the
        // searched name.
        EXPECT_EQ(testing::RunProgram({"openssl", "req", "-inform", "DER", "-in",
                                          (work.Path() / "iap.der").string(), "-verify", "-noout",
                                          "-subject", "-nameopt", "oneline,-esc_msb"},
                      &output),
            0);
        EXPECT_NE(output.find("Иванов"), std::string::npos) << output;
    }
}

TEST_F(CryptoServiceSimTest, EnvelopsSubscriberDocument)
{
    TSimProcess sim(Keys());
    // Host, port and limits are fixed in the constructor, so the methods take only the data of the
    // operation.
    TCryptoOperation operation(kHost, sim.port(), 5, 10);
    ByteArray soap;
    std::string message;
    ASSERT_TRUE(operation.EnvelopSubscriberStream(
        s_ids["petrov"], "secret", NowLocal(), "abonent", soap, message))
        << message;
    // The subscriber bytes are embedded as Base64: "abonent" appears as YWJvbmVudA==.
    EXPECT_NE(
        soap.find("<Subscriber>" + Base64Encode("abonent") + "</Subscriber>"), std::string::npos)
        << soap;
}

TEST_F(CryptoServiceSimTest, ParallelCallsShareNothing)
{
    TSimProcess sim(Keys());
    // One counter per thread. The vector is not resized while the threads run and each writes only
    // its own element, so no lock is needed.
    std::vector<int> successes(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < successes.size(); ++t) {
        // t is captured by value because the loop changes it while earlier threads may still be
        // running; the rest is shared by reference and outlives the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                TArrayCertificateInfo list;
                std::string message;
                if (GetCertificateListFromCS(list, message, kHost, sim.port(), 5, 10)
                    && list.size() == 2) {
                    ++successes[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Read only after the joins. Four threads with three calls each must give 3 in every slot,
    // twelve good lists in total.
    EXPECT_EQ(successes, std::vector<int>(4, 3));
}

TEST_F(CryptoServiceSimTest, FileVariantsOfTheOperations)
{
    TSimProcess sim(Keys());
    TTempDir work;
    const auto data = work.Path() / "data.bin";
    // The explicit 13 covers the two leading bytes and the eleven characters of text, and shows
    // that a file is not cut at a NUL byte.
    WriteFile(data, std::string("\x00\xff file bytes", 13));
    ByteArray signature;
    TCertificateInfo info;
    std::string message;
    ASSERT_TRUE(TCryptoOperation(kHost, sim.port(), 5, 10)
                    .SignFile(s_ids["petrov"], "secret", NowLocal(), data.string(), signature, info,
                        message))
        << message;
    // If decoding fails an empty file is written, so openssl reports the failure and the test does
    // not throw.
    WriteFile(work.Path() / "sig.der", Base64Decode(signature).value_or(""));
    EXPECT_EQ(testing::RunProgram({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                  (work.Path() / "sig.der").string(), "-content", data.string(), "-noverify",
                  "-out", "/dev/null"}),
        0);

    const auto missing = (work.Path() / "missing.bin").string();
    EXPECT_FALSE(
        TCryptoOperation(kHost, sim.port(), 5, 10)
            .SignFile(s_ids["petrov"], "secret", NowLocal(), missing, signature, info, message));
    EXPECT_EQ(message, "Файл " + missing + " не найден");

    const auto soap = work.Path() / "soap.xml";
    WriteFile(soap, "<Envelope><CommonName>Файл</CommonName></Envelope>");
    ByteArray iap;
    std::string signKey, crptKey;
    ASSERT_TRUE(TCryptoOperation(kHost, sim.port(), 5, 10)
                    .CreateIAPFromFile(soap.string(), iap, signKey, crptKey, message))
        << message;
    // 0x30 is the ASN.1 SEQUENCE tag that opens a certificate request. Base64 text would start
    // with a letter here, so this also shows that the bytes are raw.
    EXPECT_EQ(static_cast<unsigned char>(iap[0]), 0x30) << "DER certificate request";
    EXPECT_FALSE(signKey.empty());
}

} // namespace
} // namespace quillor
