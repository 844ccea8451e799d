/*
 * Feeds hand-written XML answers to the TResponseManager parsers and checks the result, the
 * message and the filled records. An answer first passes checks common to the five operations: it
 * must parse, start with a declaration, have the expected root directly after it, carry a Type
 * attribute and not be an error report. Only then does each parser read its own elements, using
 * the lookup and certificate helpers that are also tested here directly. Date conversion errors
 * inside an answer surface as a failed result with a message.
 */
#include "common/datetime.h"
#include "cryptoservice/responses.h"

#include <gtest/gtest.h>

#include <functional>

namespace quillor {
namespace {

// Prepended to the test answers because a document without a declaration is rejected before its
// root is examined, as one case below shows.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return EncodeDateTime(TDateTimeParts {y, mo, d, h, mi, s, 0});
}

// The parsers take a signed 32-bit length, so the conversion is made in one place. The largest
// answers built here are under one megabyte.
std::int32_t SizeOf(const std::string& s)
{
    return static_cast<std::int32_t>(s.size());
}

// Runs every one of the five parsers on the same answer; returns their (result, message) pairs.
std::vector<std::pair<bool, std::string>> RunAll(const std::string& xml)
{
    // The message is handed to emplace_back by reference and copied only inside it, after the
    // parser has returned. Making a copy in the argument list instead could store the text left by
    // the previous parser, since the order in which arguments are evaluated is not fixed.
    std::vector<std::pair<bool, std::string>> results;
    const TResponseManager parser;
    std::string message;
    TArrayCertificateInfo list;
    results.emplace_back(
        parser.XmlBufWithCertificatesToCertificateList(xml, SizeOf(xml), list, message), message);
    ByteArray signature;
    TCertificateInfo info;
    results.emplace_back(parser.GetSignatureAndCertificateInfoFromXmlBuff(
                             xml, SizeOf(xml), signature, info, message),
        message);
    TVerifyInfo verify;
    results.emplace_back(
        parser.GetVerifyInfoAndCertificateInfoFromXmlBuff(xml, SizeOf(xml), verify, info, message),
        message);
    ByteArray soap;
    results.emplace_back(parser.GetSoapFromXmlBuff(xml, SizeOf(xml), soap, message), message);
    ByteArray iap;
    std::string signKey, crptKey;
    results.emplace_back(
        parser.GetIapFromXmlBuff(xml, SizeOf(xml), iap, signKey, crptKey, message), message);
    return results;
}

TEST(AnswerCheck, CommonFailuresGiveTheSameMessageForEveryOperation)
{
    // An error report takes its message from the first child, whatever its name, and falls back to
    // a fixed text when that is missing or empty. Line breaks and tabs are trimmed from the ends
    // but spaces stay, hence the trailing blank in the second message. Root and attribute names
    // are case-sensitive, and a comment or processing instruction between the declaration and the
    // root makes the root count as not found.
    const std::pair<std::string, std::string> cases[] = {
        {kDecl
                + "<OperationResponse Type=\"errorReport\"><Error>Неверный "
                  "пароль</Error></OperationResponse>",
            "Неверный пароль"},
        {kDecl
                + "<OperationResponse Type=\"errorReport\"><X>\n\tКлюч не найден "
                  "\n</X></OperationResponse>",
            "Ключ не найден "},
        {kDecl + "<OperationResponse Type=\"errorReport\"/>",
            "НЕ удалось прочесть ошибку от CryptoService"},
        // A child without text still must not leave the user with an empty message.
        {kDecl + "<OperationResponse Type=\"errorReport\"><Error/></OperationResponse>",
            "НЕ удалось прочесть ошибку от CryptoService"},
        {"<OperationResponse Type=\"sign\"><Signature>AA==</Signature></OperationResponse>",
            "НЕ удалось получить корневой элемент из xml: "},
        {kDecl + "<Answer Type=\"sign\"/>", "НЕ удалось найти тэг: OperationResponse"},
        {kDecl + "<operationresponse Type=\"sign\"/>", "НЕ удалось найти тэг: OperationResponse"},
        {kDecl + "<!-- note --><OperationResponse Type=\"sign\"/>",
            "НЕ удалось найти тэг: OperationResponse"},
        {kDecl + "<?pi x?><OperationResponse Type=\"sign\"/>",
            "НЕ удалось найти тэг: OperationResponse"},
        {kDecl + "<OperationResponse type=\"sign\"/>",
            "НЕ удалось определить тип ответа от CryptoService"},
    };
    for (const auto& [xml, expected] : cases) {
        // The same text is expected from all five parsers, so a change to the common check has to
        // keep it independent of the operation.
        for (const auto& [ok, message] : RunAll(xml)) {
            EXPECT_FALSE(ok) << xml;
            EXPECT_EQ(message, expected) << xml;
        }
    }
}

TEST(AnswerCheck, UnparsableAnswersGiveEachOperationsOwnMessage)
{
    // The order must match the order of calls in RunAll, because results are compared by index.
    // The signing and verifying parsers share one text, and the blank that ends the first one is
    // part of it.
    const std::vector<std::string> expected = {
        "Ошибка при получении списка сертификатов из xml-буфера. ",
        "Ошибка при получении подписи и информации о сертификате из xml-буфера",
        "Ошибка при получении подписи и информации о сертификате из xml-буфера",
        "Ошибка при получении Soap из xml-буфера",
        "Ошибка при получении Iap из xml-буфера",
    };
    std::string deep = kDecl + "<OperationResponse Type=\"x\">";
    for (int i = 0; i < 200000; ++i) {
        deep += "<a>";
    }
    // Besides broken nesting, a second root element and an empty buffer count as unparsable. These
    // get the operation's own text rather than one of the common messages above.
    const std::string cases[] = {
        kDecl + "<OperationResponse Type=\"sign\"><Signature>AA==</OperationResponse>",
        kDecl + "<OperationResponse Type=\"sign\"/><OperationResponse Type=\"sign\"/>", "",
        "\xff\xfe<\x00",
        deep, // unclosed and very deep: must fail cleanly, not crash
    };
    for (const auto& xml : cases) {
        const auto results = RunAll(xml);
        for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_FALSE(results[i].first);
            // Only the first 80 characters are printed, since the deep answer is more than 600,000
            // characters long.
            EXPECT_EQ(results[i].second, expected[i]) << xml.substr(0, 80);
        }
    }
}

TEST(AnswerCheck, DeepButWellFormedAnswerIsHandled)
{
    // The nested branch sits beside the elements the parser needs, so 100,000 levels must neither
    // change the result nor exhaust the stack. An empty Certificate element is enough for success,
    // because its sections are optional.
    std::string deep
        = kDecl + "<OperationResponse Type=\"sign\"><Certificate/><Signature>QUJD</Signature><x>";
    for (int i = 0; i < 100000; ++i) {
        deep += "<a>";
    }
    for (int i = 0; i < 100000; ++i) {
        deep += "</a>";
    }
    deep += "</x></OperationResponse>";
    ByteArray signature;
    TCertificateInfo info;
    std::string message;
    EXPECT_TRUE(TResponseManager().GetSignatureAndCertificateInfoFromXmlBuff(
        deep, SizeOf(deep), signature, info, message));
    // The signature is returned as the Base64 text found in the answer; it is not decoded to ABC.
    EXPECT_EQ(signature, "QUJD");
}

TEST(Lookup, OidAttributeNameIgnoresCaseButValueIsExact)
{
    // The attribute name matches in any letter case, but the value must match in full, so "1.4 "
    // with its trailing blank is not 1.4. When two elements share a value, the first in the
    // document wins. The text for 1.7 loses its outer line breaks and tabs but keeps its spaces,
    // while 1.8 keeps its inner line break, which the XML parser has reduced from CR LF to LF.
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(
        "<S><a Oid=\"1.1\">one</a><b OID=\"1.2\">two</b><c oid=\"1.3\">three</c>"
        "<d Oid=\"1.4 \">four</d><e x=\"1\" oId=\"1.5\">first</e><f Oid=\"1.5\">second</f>"
        "<g Oid=\"1.6\"/><h Oid=\"1.7\">\n\t\t lead and trail \t\n</h><i "
        "Oid=\"1.8\">x\r\ny</i></S>"));
    const auto s = document.child("S");
    const std::pair<const char*, const char*> cases[] = {
        {"1.1", "one"},
        {"1.2", "two"},
        {"1.3", "three"},
        {"1.4", ""},
        {"1.5", "first"},
        {"1.6", ""},
        {"1.7", " lead and trail "},
        {"1.8", "x\ny"},
        {"9.9", ""},
    };
    // A missing element and an element without text both come out as an empty string, so chained
    // lookups need no null check between them.
    for (const auto& [oid, text] : cases) {
        EXPECT_EQ(TResponseManager::NodeText(TResponseManager::FindChildByOid(s, oid)), text)
            << oid;
    }
    // NodeText cannot tell 1.4, which is not found, from 1.6, which is found but empty. The node
    // itself has to be tested for that.
    EXPECT_FALSE(TResponseManager::FindChildByOid(s, "1.4"));
    EXPECT_STREQ(TResponseManager::FindChildByName(s, "f").name(), "f");
    // Element names, unlike the Oid attribute name, are compared with regard to case.
    EXPECT_FALSE(TResponseManager::FindChildByName(s, "F"));
}

TEST(Lookup, NodeTextTakesOnlyTheFirstChildsText)
{
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(
        "<r><a><![CDATA[<cdata>]]></a><b><x>inner</x>tail</b><c>Привет 中</c></r>"));
    const auto r = document.child("r");
    EXPECT_EQ(TResponseManager::NodeText(r.child("a")), "<cdata>");
    // The first child is an element, not text, so neither its inner text nor the tail that follows
    // is used.
    EXPECT_EQ(TResponseManager::NodeText(r.child("b")), "");
    // 8-bit text of the ANSI code page (windows-1251): the Chinese character cannot be kept.
    EXPECT_EQ(TResponseManager::NodeText(r.child("c")), "Привет ?");
    EXPECT_EQ(TResponseManager::NodeText(pugi::xml_node()), "");
}

const std::string kFullCertificate = R"(<Certificate>
  <CertificateValidity><NotBefore>2024-03-01T08:00:00Z</NotBefore><NotAfter>2025-03-01T07:59:59Z</NotAfter></CertificateValidity>
  <Subject>
    <Attr Oid="2.5.4.3">Иванов Иван</Attr><Attr Oid="2.5.4.10">ООО Ромашка</Attr><Attr Oid="2.5.4.6">BY</Attr>
    <Attr Oid="2.5.4.7">Минск</Attr><Attr Oid="2.5.4.8">Минская</Attr><Attr Oid="1.3.6.1.4.1.12156.2.2.5">Район</Attr>
    <Attr Oid="2.5.4.9">ул. Ленина, 1</Attr><Attr Oid="2.5.4.17">220000</Attr><Attr Oid="2.5.4.12">Директор</Attr>
    <Attr Oid="2.5.4.11">Отдел</Attr><Attr Oid="2.5.4.4">Иванов</Attr><Attr Oid="2.5.4.41">Иван</Attr>
    <Attr Oid="1.3.6.1.4.1.12156.2.2.17">MP1234567</Attr>
  </Subject>
  <Issuer>
    <Attr OID="2.5.4.3">Test CA</Attr><Attr OID="2.5.4.10">CA Org</Attr><Attr OID="2.5.4.6">BY</Attr>
    <Attr OID="2.5.4.7">Гродно</Attr><Attr OID="2.5.4.8">Гродненская</Attr><Attr OID="2.5.4.9">пр. 2</Attr>
    <Attr OID="1.2.840.113549.1.9.1">ca@example.by</Attr>
  </Issuer>
  <Extensions>
    <Ext Oid="2.5.29.14">0A1B2C</Ext><Ext Oid="2.5.29.35">FFEE</Ext><Ext Oid="2.5.29.15">digitalSignature</Ext>
    <Ext Oid="1.2.112.1.2.1.1.1.1.1">AB1234567</Ext>
    <Ext Oid="1.2.112.1.3.1.1.1.4.1">190000001</Ext><Ext Oid="1.2.112.1.2.1.1.1.1.2">290000002</Ext>
    <Ext Oid="2.5.29.19">CA:FALSE</Ext><Ext Oid="2.5.29.37">1.3.6.1.5.5.7.3.4</Ext>
    <LegalStatus><PrivatePerson Description="ИП"/><SmallUndertaker Description="no"/></LegalStatus>
    <Zarvel-TradePermissions><Zarvel-VisitorPermission/></Zarvel-TradePermissions>
    <contact-Procuration><P Oid="1.3.6.1.4.1.12156.2.2.2.2">№ 15</P><P Oid="1.3.6.1.4.1.12156.2.2.2.4">01-02-2024</P></contact-Procuration>
    <Procuration><ProcurationType>Доверенность</ProcurationType><ProcurationNumber>ignored</ProcurationNumber>
      <ProcurationIssueDate>2024-02-29</ProcurationIssueDate><PrivilegesStartTime>2020-01-01</PrivilegesStartTime>
      <PrivilegesEndTime>2025-12-31T23:00:00Z</PrivilegesEndTime></Procuration>
  </Extensions>
  <SubjectPublicKeyInfo><PublicKey></PublicKey><SignPublicKey>04ABCD</SignPublicKey></SubjectPublicKeyInfo>
</Certificate>)";

TEST(CertificateRecord, FillsEveryFieldFromItsSection)
{
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(kFullCertificate.c_str()));
    TCertificateInfo r;
    TResponseManager::FillCertificateInfo(document.child("Certificate"), r);
    EXPECT_DOUBLE_EQ(r.ValidFrom, At(2024, 3, 1, 8, 0, 0));
    EXPECT_DOUBLE_EQ(r.ValidTo, At(2025, 3, 1, 7, 59, 59));
    const std::pair<std::string, std::string> texts[] = {
        {r.SubjectCommonName, "Иванов Иван"},
        {r.SubjectOrganizationName, "ООО Ромашка"},
        {r.SubjectCountryName, "BY"},
        {r.SubjectCity, "Минск"},
        {r.SubjectRegion, "Минская"},
        {r.SubjectDistrict, "Район"},
        {r.SubjectStreet, "ул. Ленина, 1"},
        {r.SubjectZip, "220000"},
        {r.SubjectTitle, "Директор"},
        {r.SubjectOrganizationUnit, "Отдел"},
        {r.SubjectSurName, "Иванов"},
        {r.SubjectSubjectName, "Иван"},
        {r.PassportInfo, "MP1234567"},
        {r.IssuerCommonName, "Test CA"},
        {r.IssuerOrganizationName, "CA Org"},
        {r.IssuerCountryName, "BY"},
        {r.IssuerCity, "Гродно"},
        {r.IssuerRegion, "Гродненская"},
        {r.IssuerStreet, "пр. 2"},
        {r.IssuerMail, "ca@example.by"},
        {r.IDCertificate, "0A1B2C"},
        {r.Keyldentifier, "0A1B2C"},
        {r.IssuerKeyldentifier, "FFEE"},
        {r.KeyUsage, "digitalSignature"},
        {r.PassportSerial, "AB1234567"},
        // UNP falls through the first two OIDs to the third.
        {r.UNP, "190000001"},
        {r.SubjectType, "CA:FALSE"},
        {r.ExtendedKeyUsage, "1.3.6.1.5.5.7.3.4"},
        {r.IncorporationForm, "ИП"},
        {r.SubjectCredentialDocum, "Доверенность"},
        // The contact procuration's OID wins over the Procuration element.
        {r.SubjectCredentialNum, "№ 15"},
        {r.PublicKey, "04ABCD"},
    };
    for (const auto& [actual, expected] : texts) {
        EXPECT_EQ(actual, expected);
    }
    // The flag needs the Zarvel-VisitorPermission element inside the trade permissions; the next
    // test has the section with another child and expects false.
    EXPECT_TRUE(r.IsCanBeVisitor);
    // With no OID for the issue date, it comes from ProcurationIssueDate, written year first. The
    // start date does have an OID entry, 01-02-2024, written day first, and that beats
    // PrivilegesStartTime: the result is 1 February 2024, not 2020. The end date keeps its time of
    // day.
    EXPECT_DOUBLE_EQ(r.SubjectCredentialDate, At(2024, 2, 29));
    EXPECT_DOUBLE_EQ(r.SubjectCredentialDateBegin, At(2024, 2, 1));
    EXPECT_DOUBLE_EQ(r.SubjectCredentialDateEnd, At(2025, 12, 31, 23, 0, 0));
    EXPECT_EQ(r.CertSubjectName(),
        "Иванов Иван (ООО Ромашка) на период с 01.03.2024 по 01.03.2025 Test CA");
}

TEST(CertificateRecord, AlternativeSourcesAndAbsentSections)
{
    // Where two OIDs could supply the same field, this document contains both, so the expected
    // value shows which is used: PS1 over PS2 for the passport and 100 over 200 for UNP. The form
    // given by an OID also takes precedence over the SmallUndertaker description, and a filled
    // PublicKey over SignPublicKey.
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(R"(<Certificate>
      <Subject><A Oid="2.5.4.3">Петров</A></Subject>
      <Issuer><A Oid="2.5.4.3">CA</A></Issuer>
      <Extensions>
        <E Oid="1.3.6.1.4.1.12656.5.3">PS1</E><E Oid="1.2.112.1.2.1.1.1.1.1">PS2</E>
        <E Oid="1.3.6.1.4.1.12156.2.2.18">100</E><E Oid="1.3.6.1.4.1.12656.104.3">200</E>
        <E Oid="1.2.643.6.3.1.2.1">ЮЛ</E>
        <E Oid="1.3.6.1.4.1.12156.2.2.2.3">15-06-2023</E>
        <Zarvel-TradePermissions><Other/></Zarvel-TradePermissions>
        <ExtKeyUsage><SmallUndertaker Description="unused"/></ExtKeyUsage>
      </Extensions>
      <SubjectPublicKeyInfo><PublicKey>K1</PublicKey><SignPublicKey>K2</SignPublicKey></SubjectPublicKeyInfo>
    </Certificate>)"));
    TCertificateInfo r;
    // The dates are set beforehand to show that filling does not reset them. A caller that reuses
    // a record therefore keeps the old validity when the new certificate has no such section.
    r.ValidFrom = At(2020, 1, 2);
    r.ValidTo = At(2021, 1, 2);
    TResponseManager::FillCertificateInfo(document.child("Certificate"), r);
    EXPECT_EQ(r.PassportSerial, "PS1");
    EXPECT_EQ(r.UNP, "100");
    EXPECT_EQ(r.IncorporationForm, "ЮЛ");
    EXPECT_FALSE(r.IsCanBeVisitor);
    EXPECT_EQ(r.PublicKey, "K1");
    // The text 15-06-2023 is read day first, as is usual for procuration dates that come from an
    // OID, and not with the year-first format of the Procuration element.
    EXPECT_DOUBLE_EQ(r.SubjectCredentialDate, At(2023, 6, 15));
    EXPECT_EQ(r.SubjectCredentialDateBegin, 0);
    // No validity section: the dates stay as they were. No organisation: no parentheses.
    EXPECT_EQ(r.CertSubjectName(), "Петров на период с 02.01.2020 по 02.01.2021 CA");

    // ArtificalPerson stands after SmallUndertaker in the document and still wins, so the choice
    // follows a fixed preference and not the order of the elements. It also shows that the
    // ExtKeyUsage section is searched when no OID gives the form.
    pugi::xml_document legal;
    ASSERT_TRUE(legal.load_string(R"(<Certificate><Extensions>
        <ExtKeyUsage><SmallUndertaker Description="ИП"/><ArtificalPerson Description="ЮЛ"/></ExtKeyUsage>
      </Extensions></Certificate>)"));
    TCertificateInfo l;
    TResponseManager::FillCertificateInfo(legal.child("Certificate"), l);
    EXPECT_EQ(l.IncorporationForm, "ЮЛ");
}

// The amount is pasted straight after the tag name, so it must begin with a blank; an empty string
// leaves the attribute out.
std::string ListAnswer(const std::string& amount, const std::string& content)
{
    return kDecl + "<OperationResponse Type=\"privateKeysEnumeration\"><Certificates" + amount + ">"
        + content + "</Certificates></OperationResponse>";
}

std::string certificate(
    const std::string& id, const std::string& notBefore = "2024-01-01T00:00:00Z")
{
    return "<Certificate><CertificateValidity><NotBefore>" + notBefore
        + "</NotBefore></CertificateValidity><Extensions><E Oid=\"2.5.29.14\">" + id
        + "</E></Extensions></Certificate>";
}

TEST(CertificateListAnswer, AmountsElementsAndFailures)
{
    struct TCase {
        std::string Xml;
        bool Ok;
        std::vector<std::string> Ids;
        std::string message;
    };
    const std::string three = certificate("A") + certificate("B") + certificate("C");
    // ValidAmount is an upper limit on the records read: with 2 announced and three present, A and
    // B are returned. Other elements, comments and text between certificates are skipped without
    // being counted. The value must be a non-negative number that fits, so abc, -1 and the
    // twenty-digit number fail, while 2147483647 is accepted. One bad date within the limit fails
    // the whole answer and drops the record already read, hence the empty list for A, B, C.
    const TCase cases[] = {
        {ListAnswer(" ValidAmount=\"0\"", three), true, {}, ""},
        {ListAnswer(" ValidAmount=\"2\"", three), true, {"A", "B"}, ""},
        {ListAnswer(" ValidAmount=\"3\"",
             certificate("A") + "<Other/><!-- c -->" + certificate("B") + "<x>t</x>"
                 + certificate("C")),
            true, {"A", "B", "C"}, ""},
        // More announced than present: the records read, no empty entries, nothing reserved ahead.
        {ListAnswer(" ValidAmount=\"2147483647\"", certificate("A")), true, {"A"}, ""},
        {ListAnswer(" ValidAmount=\"2\"", ""), true, {}, ""},
        {ListAnswer(" ValidAmount=\"abc\"", three), false, {},
            "Ошибка при получении списка сертификатов из xml-буфера. "},
        {ListAnswer(" ValidAmount=\"-1\"", three), false, {},
            "Ошибка при получении списка сертификатов из xml-буфера. "},
        {ListAnswer(" ValidAmount=\"99999999999999999999\"", three), false, {},
            "Ошибка при получении списка сертификатов из xml-буфера. "},
        {ListAnswer("", three), false, {},
            "НЕ удалось найти aтрибут: ValidAmountв тэге: Certificates"},
        {kDecl + "<OperationResponse Type=\"privateKeysEnumeration\"/>", false, {},
            "НЕ удалось найти тэг: Certificates"},
        {ListAnswer(" ValidAmount=\"3\"",
             certificate("A") + certificate("B", "2024-02-30") + certificate("C")),
            false, {}, "Ошибка при заполнении списка сертификатов"},
        // A bad date beyond the announced amount is never read.
        {ListAnswer(" ValidAmount=\"1\"", certificate("A") + certificate("B", "bad")), true, {"A"},
            ""},
    };
    for (const auto& c : cases) {
        TArrayCertificateInfo list(1); // leftovers must not survive
        std::string message = "stale";
        EXPECT_EQ(TResponseManager().XmlBufWithCertificatesToCertificateList(
                      c.Xml, SizeOf(c.Xml), list, message),
            c.Ok)
            << c.Xml;
        EXPECT_EQ(message, c.message) << c.Xml;
        // Collecting an id from every record also exposes blank entries, which would appear as
        // empty strings and break the comparison.
        std::vector<std::string> ids;
        for (const auto& record : list) {
            ids.push_back(record.IDCertificate);
        }
        EXPECT_EQ(ids, c.Ids) << c.Xml;
    }
}

TEST(CertificateListAnswer, ReadsOnlyTheAnnouncedBufferSize)
{
    // The buffer continues past the document with an unfinished tag. Passing the length of the XML
    // alone must stop the parser before it, while passing the full length must make the same
    // buffer unparsable.
    const std::string xml = ListAnswer(" ValidAmount=\"1\"", certificate("A"));
    const std::string buffer = xml + "<garbage";
    TArrayCertificateInfo list;
    std::string message;
    EXPECT_TRUE(TResponseManager().XmlBufWithCertificatesToCertificateList(
        buffer, SizeOf(xml), list, message));
    EXPECT_FALSE(TResponseManager().XmlBufWithCertificatesToCertificateList(
        buffer, SizeOf(buffer), list, message));
}

TEST(SignAnswer, SignatureAndCertificate)
{
    const TResponseManager parser;
    // The line breaks and the tab around the signature have to be trimmed, or they would end up in
    // the returned Base64 text.
    const std::string good = kDecl + "<OperationResponse Type=\"sign\">" + certificate("ID1")
        + "<Signature>\n\tMIIBAg==\n</Signature></OperationResponse>";
    ByteArray signature;
    TCertificateInfo info;
    std::string message;
    ASSERT_TRUE(parser.GetSignatureAndCertificateInfoFromXmlBuff(
        good, SizeOf(good), signature, info, message));
    EXPECT_EQ(signature, "MIIBAg==");
    EXPECT_EQ(info.IDCertificate, "ID1");
    EXPECT_EQ(message, "");

    // An absent signature and an empty one give the same message. In the last case the signature
    // is fine but the certificate date is written day first, so the conversion fails and the
    // parser reports its general text instead of letting the exception out.
    const std::pair<std::string, std::string> failures[] = {
        {kDecl + "<OperationResponse Type=\"sign\"><Signature>AA==</Signature></OperationResponse>",
            "НЕ удалось найти тэг: Certificate"},
        {kDecl + "<OperationResponse Type=\"sign\">" + certificate("X") + "</OperationResponse>",
            "НЕ удалось извлечь подпись из ответа CryptoService "},
        {kDecl + "<OperationResponse Type=\"sign\">" + certificate("X")
                + "<Signature/></OperationResponse>",
            "НЕ удалось извлечь подпись из ответа CryptoService "},
        {kDecl + "<OperationResponse Type=\"sign\">" + certificate("X", "01-01-2024")
                + "<Signature>AA==</Signature></OperationResponse>",
            "Ошибка при получении подписи и информации о сертификате из xml-буфера"},
    };
    for (const auto& [xml, expected] : failures) {
        ByteArray out;
        EXPECT_FALSE(
            parser.GetSignatureAndCertificateInfoFromXmlBuff(xml, SizeOf(xml), out, info, message));
        EXPECT_EQ(message, expected);
    }
}

TEST(VerifyAnswer, OnlyLowerCaseNoIsNegative)
{
    // Both description elements are always included, whatever the verdicts. An empty description
    // in the result therefore shows that the parser copies them only for a negative verdict.
    const auto answer
        = [](const std::string& certValid, const std::string& sigValid, const std::string& time) {
              return kDecl + "<OperationResponse Type=\"verify\">" + certificate("V") + certValid
                  + sigValid
                  + "<CertificateValidDescription>Сертификат отозван</CertificateValidDescription>"
                  + "<SignatureValidDescription>Подпись неверна</SignatureValidDescription>" + time
                  + "</OperationResponse>";
          };
    const TResponseManager parser;
    struct TCase {
        std::string Xml;
        bool Ok;
        std::string message;
        bool CertValid, SigValid;
        std::string CertDescription, SigDescription;
        TDateTime SigningDate;
    };
    // A verdict is negative only when the text is exactly no, so No with a capital counts as
    // positive and its description stays empty. A missing or empty verdict is an error, not a
    // negative answer. The signing time is optional and stays 0 when absent, but if present it
    // must be readable: 15.11.2024 fails the call.
    const TCase cases[] = {
        {answer("<CertificateValid>yes</CertificateValid>", "<SignatureValid>No</SignatureValid>",
             "<SigningTime>2024-11-15T14:05:00Z</SigningTime>"),
            true, "", true, true, "", "", At(2024, 11, 15, 14, 5, 0)},
        {answer(
             "<CertificateValid>no</CertificateValid>", "<SignatureValid>no</SignatureValid>", ""),
            true, "", false, false, "Сертификат отозван", "Подпись неверна", 0},
        {answer("", "<SignatureValid>yes</SignatureValid>", ""), false,
            "НЕ удалось извлечь валидность сертификата из ответа CryptoService ", false, false, "",
            "", 0},
        {answer(
             "<CertificateValid>yes</CertificateValid>", "<SignatureValid></SignatureValid>", ""),
            false, "НЕ удалось извлечь валидность подписи из ответа CryptoService ", true, false,
            "", "", 0},
        {answer("<CertificateValid>yes</CertificateValid>", "<SignatureValid>yes</SignatureValid>",
             "<SigningTime>15.11.2024</SigningTime>"),
            false, "Ошибка при получении подписи и информации о сертификате из xml-буфера", true,
            true, "", "", 0},
    };
    for (const auto& c : cases) {
        TVerifyInfo v;
        TCertificateInfo info;
        std::string message;
        EXPECT_EQ(parser.GetVerifyInfoAndCertificateInfoFromXmlBuff(
                      c.Xml, SizeOf(c.Xml), v, info, message),
            c.Ok);
        EXPECT_EQ(message, c.message);
        // This holds for the failing rows too, because the certificate is read before the verdicts
        // and the signing time. A filled certificate record is thus no sign that the call
        // succeeded.
        EXPECT_EQ(info.IDCertificate, "V");
        // For failed rows the verdict columns are not compared, so they say nothing about what the
        // parser leaves in those fields.
        if (c.Ok) {
            EXPECT_EQ(v.CertificateValid, c.CertValid);
            EXPECT_EQ(v.SignatureValid, c.SigValid);
            EXPECT_EQ(v.CertificateValidDescription, c.CertDescription);
            EXPECT_EQ(v.SignatureValidDescription, c.SigDescription);
            EXPECT_DOUBLE_EQ(v.SigningDate, c.SigningDate);
        }
    }
}

TEST(SoapAnswer, EncodingMustBeExactlyBase64)
{
    const auto answer = [](const std::string& soap) {
        return kDecl + "<OperationResponse Type=\"envelopSubscriber\">" + soap
            + "</OperationResponse>";
    };
    // The value Base64 is compared with regard to case, and a missing attribute is treated like an
    // unknown encoding. An element with the right encoding but no text gives the same message as
    // one that is not there, and Soap does not count as SOAP. In each failure the output stays
    // empty; on success it is still Base64 text.
    const std::tuple<std::string, bool, std::string, std::string> cases[] = {
        {answer("<SOAP Encoding=\"Base64\">PFM+</SOAP>"), true, "", "PFM+"},
        {answer("<SOAP Encoding=\"base64\">PFM+</SOAP>"), false, "НЕизвестная кодировка контента",
            ""},
        {answer("<SOAP>PFM+</SOAP>"), false, "НЕизвестная кодировка контента", ""},
        {answer("<SOAP Encoding=\"Base64\"/>"), false,
            "НЕ удалось извлечь soap из ответа CryptoService ", ""},
        {answer("<Soap Encoding=\"Base64\">PFM+</Soap>"), false,
            "НЕ удалось извлечь soap из ответа CryptoService ", ""},
    };
    for (const auto& [xml, ok, expected, soapText] : cases) {
        ByteArray soap;
        std::string message;
        EXPECT_EQ(TResponseManager().GetSoapFromXmlBuff(xml, SizeOf(xml), soap, message), ok)
            << xml;
        EXPECT_EQ(message, expected);
        EXPECT_EQ(soap, soapText);
    }
}

TEST(IapAnswer, PublicKeyVariants)
{
    const auto answer = [](const std::string& body) {
        return kDecl + "<OperationResponse Type=\"createIAP\">" + body + "</OperationResponse>";
    };
    struct TCase {
        std::string Xml;
        bool Ok;
        std::string message, Iap, SignKey, CrptKey;
    };
    // A filled PublicKey is returned as the signing key, and CrptPublicKey is then ignored even
    // when present. With PublicKey absent or empty, SignPublicKey is required and CrptPublicKey is
    // optional. The IAP is read first, so a missing key fails the call with AQI= already stored,
    // whereas a wrong encoding or an empty IAP leaves the output empty.
    const TCase cases[] = {
        {answer("<IAP "
                "Encoding=\"Base64\">AQI=</IAP><PublicKey>PK</PublicKey><CrptPublicKey>CK</"
                "CrptPublicKey>"),
            true, "", "AQI=", "PK", ""},
        {answer("<IAP "
                "Encoding=\"Base64\">AQI=</IAP><SignPublicKey>SK</SignPublicKey><CrptPublicKey>CK</"
                "CrptPublicKey>"),
            true, "", "AQI=", "SK", "CK"},
        {answer("<IAP Encoding=\"Base64\">AQI=</IAP><PublicKey/><SignPublicKey>SK</SignPublicKey>"),
            true, "", "AQI=", "SK", ""},
        {answer("<IAP Encoding=\"Base64\">AQI=</IAP><CrptPublicKey>CK</CrptPublicKey>"), false,
            "НЕ удалось извлечь SignPublicKey из ответа CryptoService ", "AQI=", "", ""},
        {answer("<IAP Encoding=\"BASE64\">AQI=</IAP><PublicKey>PK</PublicKey>"), false,
            "НЕизвестная кодировка контента", "", "", ""},
        {answer("<PublicKey>PK</PublicKey>"), false,
            "НЕ удалось извлечь iap из ответа CryptoService ", "", "", ""},
        {answer("<IAP Encoding=\"Base64\"></IAP>"), false,
            "НЕ удалось извлечь iap из ответа CryptoService ", "", "", ""},
    };
    for (const auto& c : cases) {
        ByteArray iap;
        // The keys start with old text to show that the parser clears them: a failed call must not
        // leave the caller with keys from an earlier answer.
        std::string signKey = "old", crptKey = "old", message;
        EXPECT_EQ(TResponseManager().GetIapFromXmlBuff(
                      c.Xml, SizeOf(c.Xml), iap, signKey, crptKey, message),
            c.Ok)
            << c.Xml;
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(iap, c.Iap);
        EXPECT_EQ(signKey, c.SignKey);
        EXPECT_EQ(crptKey, c.CrptKey);
    }
}

} // namespace
} // namespace quillor
