/*
 * Checks what TSimpleSignVerify reads into a TCertInfo, from generated certificates and from a
 * crypto service record. Most tests describe a certificate in a TCertSpec, have MakeCert encode
 * it, decode the DER and compare the resulting strings. Others cover the OID alias table, the PEM
 * and file readers with their failures, and the filling of the same TCertInfo from record fields
 * without any certificate being parsed. The expected strings fix line breaks, field order and
 * blanks exactly.
 */
#include "common/datetime.h"
#include "cryptoservice/cryptoservice.h"
#include "engine/simplesignverify.h"
#include "platform/certdecode.h"
#include "support/testcerts.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace quillor {
namespace {

using test::MakeCert;
using test::TCertSpec;

// Each call uses a fresh engine, so no case depends on an earlier one; the result is returned by
// value and outlives that engine.
TCertInfo Decode(const TCertSpec& spec)
{
    TSimpleSignVerify engine;
    TCertInfo info;
    engine.GetCertificateInfoFromStream(MakeCert(spec).Der, info);
    return info;
}

// Valid from 1 March 2024 to 1 March 2025 (UTC midnights).
constexpr std::time_t kMarch2024 = 1709251200;
// The two constants are 31536000 seconds apart, exactly 365 days, because 29 February 2024 falls
// before the first.
constexpr std::time_t kMarch2025 = 1740787200;

TEST(CertDecodingTest, DisplayNameRules)
{
    struct TCase {
        const char* What;
        std::vector<test::TNameEntry> Subject;
        std::string Holder;
    };
    // Values are trimmed before use. Surname and name lead when there is a surname, otherwise
    // common name and name do. The parentheses take the organisation; without one they take the
    // common name, unless it equals surname plus name. That comparison folds case for Latin
    // letters only, so ПЕТРОВ ПЕТР is repeated after Петров Петр. In the last case the empty name
    // still brings its separator, hence two blanks.
    const TCase cases[] = {
        {"employee: surname, name, organisation in parentheses",
            {{"2.5.4.3", "Иванов Иван Иванович"}, {"2.5.4.10", "ООО \"Ромашка\""},
                {"2.5.4.4", " Иванов "}, {"2.5.4.41", "Иван Иванович\t"}},
            "Иванов Иван Иванович (ООО \"Ромашка\")"},
        {"private person whose common name is surname and name",
            {{"2.5.4.3", "Petrov Petr"}, {"2.5.4.4", "Petrov"}, {"2.5.4.41", "Petr"}},
            "Petrov Petr"},
        {"Latin letters compared without case",
            {{"2.5.4.3", "PETROV PETR"}, {"2.5.4.4", "Petrov"}, {"2.5.4.41", "Petr"}},
            "PETROV PETR"},
        {"Cyrillic capitals differ",
            {{"2.5.4.3", "ПЕТРОВ ПЕТР"}, {"2.5.4.4", "Петров"}, {"2.5.4.41", "Петр"}},
            "Петров Петр (ПЕТРОВ ПЕТР)"},
        {"no surname: common name, name, organisation",
            {{"2.5.4.3", " Сидоров С. "}, {"2.5.4.10", "ОАО Завод"}, {"2.5.4.41", "Сергей"}},
            "Сидоров С. Сергей (ОАО Завод)"},
        {"organisation without surname and name: two blanks",
            {{"2.5.4.3", "Acme Server"}, {"2.5.4.10", "Acme"}}, "Acme Server  (Acme)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const auto info
            = Decode({.Subject = c.Subject, .NotBeforeAt = kMarch2024, .NotAfterAt = kMarch2025});
        // The issuer is shown by its organisation, Test Authority, and not by its common name,
        // Test CA.
        EXPECT_EQ(info.CertName(),
            c.Holder + " на период с 01.03.2024 по 01.03.2025 выдан Test Authority");
    }
}

TEST(CertDecodingTest, NamesExtensionsSerialAndKey)
{
    TCertSpec spec;
    spec.Subject = {{"2.5.4.6", "BY"}, {"2.5.4.10", "ООО Ромашка"}, {"2.5.4.4", "Иванов"},
        {"2.5.4.41", "Иван"}, {"2.5.4.3", "Иванов Иван"}};
    // The explicit length is needed because the first byte is zero, which would otherwise end the
    // string at once. The zero must survive as the leading 00 of the serial.
    spec.Serial = std::string("\x00\x8a\x01", 3);
    spec.Extensions = {
        {"2.5.29.15", test::KeyUsageDer(), true},
        {"1.3.6.1.4.1.12656.113.1", test::Utf8StringDer("Доверенность")},
        {"1.3.6.1.4.1.12656.104.3", test::Utf8StringDer("190000001")},
        {"1.2.3.4", std::string("\x05\x00", 2)},
    };
    const auto cert = MakeCert(spec);
    TSimpleSignVerify engine;
    TCertInfo info;
    engine.GetCertificateInfoFromStream(cert.Der, info);

    EXPECT_EQ(info.SerialNumber(), "008A01");
    EXPECT_EQ(info.CertRawData(), cert.Der);
    EXPECT_EQ(info.SubjectX500String(),
        "C=BY\r\nO=ООО Ромашка\r\nSN=Иванов\r\nOID.2.5.4.41=Иван\r\nCN=Иванов Иван\r\n");
    EXPECT_EQ(info.IssuerOIDString(), "2.5.4.3=Test CA\r\n2.5.4.10=Test Authority\r\n");
    // IssuerString has no final line break, while the OID form ends with one.
    EXPECT_EQ(info.IssuerString() + "\r\n", info.IssuerOIDString());
    EXPECT_EQ(info.IssuerX500String(), "CN=Test CA\r\nO=Test Authority\r\n");

    // The national extensions go to the subject list (aliased), the others to the extension lines.
    const std::string base
        = "2.5.4.6=BY\r\n2.5.4.10=ООО Ромашка\r\n2.5.4.4=Иванов\r\n2.5.4.41=Иван\r\n2.5.4.3=Иванов "
          "Иван\r\n";
    // The extension went in as 1.3.6.1.4.1.12656.113.1 and is found under its alias. Its value is
    // the raw DER in hex: tag 0c, length 18 hex for 24 bytes, that is twelve Cyrillic letters of
    // two bytes, the first being d0 94.
    const auto credential = info.GetSubjectFieldByOIDName("1.3.6.1.4.1.12156.2.2.2.1");
    EXPECT_EQ(credential.rfind("0c 18 d0 94", 0), 0u) << credential; // UTF8String, as bytes
    // The second national extension keeps its own OID and appears as decoded text, not as bytes.
    EXPECT_EQ(info.SubjectOIDString(),
        base + "1.3.6.1.4.1.12156.2.2.2.1=" + credential
            + "\r\n1.3.6.1.4.1.12656.104.3=190000001\r\n");
    EXPECT_EQ(info.SubjectString(), info.SubjectOIDString());
    // Key usage is spelled out in words; an extension with no known form falls back to hex bytes.
    EXPECT_EQ(info.ExtensionsOIDString(),
        "2.5.29.15=Digital Signature, Non Repudiation\r\n1.2.3.4=05 00\r\n");
    // An extension moved to the subject is no longer found among the extensions, and a field that
    // is not found reads as an empty string.
    EXPECT_EQ(info.GetExtensionFieldByOIDName("1.3.6.1.4.1.12656.113.1"), "");

    // Public key: the bit string's bytes and SHA-1 of the encoded public key information.
    EXPECT_EQ(info.PublicKeyLength(), 65);
    EXPECT_EQ(info.PublicKey().substr(0, 2), "04");
    EXPECT_EQ(info.PublicKey().size(), 130u);
    unsigned char* spki = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer, so it has to be released with
    // OPENSSL_free once hashed.
    const int n = i2d_PUBKEY(cert.Key.get(), &spki);
    unsigned char md[20];
    unsigned int mdLen = 0;
    EVP_Digest(spki, static_cast<std::size_t>(n), md, &mdLen, EVP_sha1(), nullptr);
    OPENSSL_free(spki);
    EXPECT_EQ(info.PublicKeySHA1(),
        platform::ToHexUpper(std::string(reinterpret_cast<char*>(md), mdLen)));

    // Validity in UTC fields, as a date-time.
    const auto from = DecodeDateTime(info.ValidFrom());
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    gmtime_r(&now, &utc);
    EXPECT_EQ(from.Year, utc.tm_year + 1900);
    // Dates count in days, so 365.0 is a year and the tolerance of 1e-6 is under a tenth of a
    // second.
    EXPECT_NEAR(info.ValidTo() - info.ValidFrom(), 365.0, 1e-6);
}

TEST(CertDecodingTest, SerialFromLeastSignificantFirstBytes)
{
    // The three bytes differ, so a reversed serial would read 01020A and fail.
    EXPECT_EQ(Decode({.Subject = {{"2.5.4.3", "x"}}, .Serial = std::string("\x0a\x02\x01", 3)})
                  .SerialNumber(),
        "0A0201");
}

TEST(CertDecodingTest, AliasTable)
{
    // Matching is on the whole OID: 113.4.1 and 113.4.2 have aliases, but their parents 113.4 and
    // 113 come back unchanged, as does an empty string. Two of the 1.2.643 identifiers collapse
    // onto a third, so an alias cannot be mapped back to one source.
    const std::pair<const char*, const char*> rows[] = {
        {"1.3.6.1.4.1.12656.113.1", "1.3.6.1.4.1.12156.2.2.2.1"},
        {"1.3.6.1.4.1.12656.113.2", "1.3.6.1.4.1.12156.2.2.2.2"},
        {"1.3.6.1.4.1.12656.113.3", "1.3.6.1.4.1.12156.2.2.2.3"},
        {"1.3.6.1.4.1.12656.113.4.1", "1.3.6.1.4.1.12156.2.2.2.4"},
        {"1.3.6.1.4.1.12656.113.4.2", "1.3.6.1.4.1.12156.2.2.2.5"},
        {"1.3.6.1.4.1.12656.113.6", "1.3.6.1.4.1.12156.2.2.17"},
        {"1.3.6.1.4.1.12656.113.5", "1.3.6.1.4.1.12156.2.2.5"},
        {"1.2.643.6.3.1.2.2", "1.2.643.6.3.1.2.1"},
        {"1.2.643.6.3.1.2.3", "1.2.643.6.3.1.2.1"},
        {"1.2.643.6.3.1.2.1", "1.2.643.6.3.1.2.1"},
        {"1.3.6.1.4.1.12656.113", "1.3.6.1.4.1.12656.113"},
        {"1.3.6.1.4.1.12656.113.4", "1.3.6.1.4.1.12656.113.4"},
        {"", ""},
    };
    for (const auto& [oid, alias] : rows) {
        EXPECT_EQ(TSimpleSignVerify::GetOIDAlias(oid), alias) << oid;
    }
}

TEST(CertDecodingTest, StreamFileAndPemReaders)
{
    test::TTempDataHome home;
    TSimpleSignVerify engine;
    const auto cert = MakeCert({.Subject = {{"2.5.4.3", "Pem Holder"}}});
    const auto b64 = [&] {
        std::string text;
        TSimpleSignVerify::EncodeMIME(cert.Der, text);
        return text;
    }();
    // Leading blanks, CRLF line ends and a bare LF at the end are mixed on purpose of the check:
    // the reader has to accept them all.
    std::string pem = "  -----BEGIN CERTIFICATE-----\r\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) {
        pem += b64.substr(i, 64) + "\r\n";
    }
    pem += "-----END CERTIFICATE-----\n";
    TCertInfo info;
    std::string stream = pem;
    engine.GetCertificateInfoFromStreamPEM(stream, info);
    // The stream argument is both input and output: the call replaces the PEM text with the DER.
    // It therefore has to be filled again before each further call.
    EXPECT_EQ(stream, cert.Der);
    EXPECT_EQ(info.GetSubjectFieldByX500Name("CN"), "Pem Holder");

    // Without markers: plain Base64.
    stream = b64;
    engine.GetCertificateInfoFromStreamPEM(stream, info);
    EXPECT_EQ(info.CertRawData(), cert.Der);

    const auto file = test::WriteTempFile(home.root() / "c.pem", pem);
    TCertInfo fromFile;
    engine.GetCertificateInfoFromFilePEM(file, fromFile);
    EXPECT_EQ(fromFile.CertName(), info.CertName());

    const auto missing = (home.root() / "missing.cer").string();
    try {
        engine.GetCertificateInfoFromFile(missing, info);
        FAIL();
    } catch (const std::exception& e) {
        // A missing file is reported with the same wording as one held by another process.
        EXPECT_EQ(std::string(e.what()),
            "Выполнение операции невозможно, т.к. файл " + missing
                + " используется другим процессом.");
    }
    // Not a certificate: the context cannot be created.
    stream = "bm90IGEgY2VydGlmaWNhdGU=";
    EXPECT_THROW(engine.GetCertificateInfoFromStreamPEM(stream, info), ECryptoError);
    // Empty input must raise ECryptoError too, rather than leave the info silently unfilled.
    EXPECT_THROW(engine.GetCertificateInfoFromStream("", info), ECryptoError);
}

TEST(CertDecodingTest, FillingFromACryptoServiceRecord)
{
    TCertificateInfo record;
    record.IDCertificate = "ID-7";
    record.SubjectCommonName = "Иванов Иван";
    record.SubjectOrganizationName = "ООО";
    record.SubjectSurName = "Иванов";
    record.SubjectSubjectName = "Иван";
    record.IssuerCommonName = "CA";
    record.IssuerMail = "ca@example.by";
    record.PublicKey = "ABCDEF";
    record.ValidFrom = 43862;
    record.ValidTo = 44227;
    record.SubjectCredentialDate = 0;
    record.SubjectCredentialDateBegin = 43862;
    record.SubjectCredentialDateEnd = 44227.5;
    record.IsCanBeVisitor = true;

    TSimpleSignVerify engine;
    TCertInfo info;
    // Raw data is put in first so that the later check can show that filling from a record leaves
    // it alone.
    info.LoadCertFromStream("kept");
    engine.GetCertificateInfoFromCryptoService(info, record, nullptr);
    EXPECT_EQ(info.ProviderType(), 99999u);
    EXPECT_EQ(info.SerialNumber(), "ID-7");
    // Six is the number of characters in ABCDEF, not the three bytes those hex digits would make.
    EXPECT_EQ(info.PublicKeyLength(), 6);
    EXPECT_EQ(info.CertRawData(), "kept");
    const auto& subject = info.SubjectString();
    // An empty country still gets its line, with nothing after the equals sign.
    EXPECT_EQ(subject.rfind("2.5.4.3=Иванов Иван\r\n2.5.4.10=ООО\r\n2.5.4.6=\r\n", 0), 0u);
    // A credential date of 0 gives no line at all, while the begin and end dates appear below
    // under .4 and .5. The fraction in 44227.5 is written with a comma.
    EXPECT_EQ(subject.find("1.3.6.1.4.1.12156.2.2.2.3="), std::string::npos);
    EXPECT_NE(subject.find("\r\n1.2.643.6.3.1.2.1=\r\n1.3.6.1.4.1.12156.2.2.2.4=43862\r\n"
                           "1.3.6.1.4.1.12156.2.2.2.5=44227,5\r\n1.3.6.1.4.1.40346.1=99"),
        std::string::npos)
        << subject;
    // Here the subject string lacks the final line break that the OID form has; for a decoded
    // certificate the two are identical.
    EXPECT_NE(subject.back(), '\n');
    EXPECT_EQ(info.SubjectOIDString(), subject + "\r\n");
    // The SN lookup gives Иванов Иван, not the bare surname held in SubjectSurName.
    EXPECT_EQ(info.GetSubjectFieldByX500Name("SN"), "Иванов Иван");
    EXPECT_EQ(info.GetIssuerFieldByOIDName("1.2.840.113549.1.9.1"), "ca@example.by");
    EXPECT_EQ(info.ExtensionsOIDString(),
        "2.5.29.35=\r\n2.5.29.19=\r\n2.5.29.15=\r\n2.5.29.14=\r\n2.5.29.37=\r\n");
    EXPECT_EQ(info.CertName(), record.CertSubjectName());

    TVerifyInfo verify;
    verify.SigningDate = 45000.25;
    record.IsCanBeVisitor = false;
    // The same info is filled a second time, now with a verification result: its signing date is
    // taken over, and the visitor field must change from 99 to 11 instead of keeping the old
    // value.
    engine.GetCertificateInfoFromCryptoService(info, record, &verify);
    EXPECT_EQ(info.SigningTime(), 45000.25);
    EXPECT_EQ(info.GetSubjectFieldByOIDName("1.3.6.1.4.1.40346.1"), "11");
}

} // namespace
} // namespace quillor
