/*
 * Builds requests with TRequestsCreatorForCS and reads them back through an XML parser, so the
 * checks concern the framed bytes and the document rather than internal state. ParsePackage
 * verifies the five-byte header and hands the root to the tests, which compare its children in
 * order. The later tests cover TTimeManager, which writes the signing time placed in requests and
 * reads the dates found in answers. Writing clamps out-of-range values, while reading throws on
 * malformed ones.
 */
#include "common/datetime.h"
#include "cryptoservice/requests.h"
#include "cryptoservice/timemanager.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cmath>

namespace quillor {
namespace {

TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return EncodeDateTime(TDateTimeParts {y, mo, d, h, mi, s, ms});
}

// Parses the framed package back: checks the frame and returns the document.
pugi::xml_node ParsePackage(
    const TRequestsCreatorForCS& builder, std::uint8_t type, pugi::xml_document& document)
{
    // The returned node is only a handle into the caller's document, so that document has to
    // outlive every use of the root.
    const ByteArray& package = builder.BufferForPackage();
    EXPECT_EQ(static_cast<std::int64_t>(package.size()), builder.SizeBufferForPackage());
    EXPECT_GE(package.size(), 5u);
    EXPECT_EQ(static_cast<unsigned char>(package[0]), type);
    // The length is little-endian and counts the XML only, not the header. Going through unsigned
    // char stops bytes above 0x7F from sign-extending, and the last byte is widened to 32 bits
    // unsigned so that shifting it by 24 cannot overflow an int.
    const std::uint32_t length = static_cast<unsigned char>(package[1])
        | static_cast<unsigned char>(package[2]) << 8 | static_cast<unsigned char>(package[3]) << 16
        | static_cast<std::uint32_t>(static_cast<unsigned char>(package[4])) << 24;
    EXPECT_EQ(length + 5u, package.size());
    const std::string xml = package.substr(5);
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << xml;
    EXPECT_TRUE(document.load_string(xml.c_str(), pugi::parse_default | pugi::parse_declaration));
    return document.document_element();
}

std::vector<std::pair<std::string, std::string>> Children(pugi::xml_node root)
{
    // Document order is kept, so the comparisons also fix the order of the elements. Attributes
    // are not collected and need checks of their own.
    std::vector<std::pair<std::string, std::string>> out;
    for (auto child : root.children()) {
        out.emplace_back(child.name(), child.text().get());
    }
    return out;
}

using TChildren = std::vector<std::pair<std::string, std::string>>;

TEST(PackageFrame, ThreeHundredByteDocumentBecomes305Bytes)
{
    // 300 is 0x012C, so the header is the type 0x62 followed by 2C 01 00 00, and 5 + 300 gives
    // 305.
    const std::string document(300, 'x');
    const ByteArray package = FramePackage(kPackageSign, document);
    ASSERT_EQ(package.size(), 305u);
    EXPECT_EQ(package.substr(0, 5), std::string("\x62\x2C\x01\x00\x00", 5));
    EXPECT_EQ(package.substr(5), document);
}

TEST(RequestBuilder, CertificateListRequestsCarryMaskRestrictionAndCertType)
{
    // The three builders differ only in the key usage mask, so member pointers let one loop check
    // the rest of the request for each of them.
    const std::pair<void (TRequestsCreatorForCS::*)(), const char*> cases[] = {
        {&TRequestsCreatorForCS::CreateBufForSignCertificateList, "0x80"},
        {&TRequestsCreatorForCS::CreateBufForAllCertificateList, "0xFF"},
        {&TRequestsCreatorForCS::CreateBufForCryptCertificateList, "0x08"},
    };
    for (const auto& [build, mask] : cases) {
        TRequestsCreatorForCS builder;
        (builder.*build)();
        pugi::xml_document document;
        const auto root = ParsePackage(builder, 0x61, document);
        EXPECT_STREQ(root.name(), "OperationRequest");
        EXPECT_STREQ(root.attribute("Type").value(), "privateKeysEnumeration");
        EXPECT_EQ(Children(root),
            (TChildren {
                {"KeyUsageMask", mask}, {"Restrictions", "valid"}, {"ReturnCertType", "xml"}}));
    }
}

TEST(RequestBuilder, SignRequestEscapesMarkupInThePassword)
{
    TRequestsCreatorForCS builder;
    ASSERT_TRUE(builder.CreateBufForSignString(
        "04:14:AB", "a<b>&c\"'", At(2024, 11, 15, 14, 5, 0), "AAEC"));
    // The raw text has to be searched as well, because the parser undoes escaping and the
    // comparison below sees only the restored password.
    const std::string xml = builder.BufferForXml();
    EXPECT_EQ(xml.find("a<b>"), std::string::npos) << "markup must be escaped";
    pugi::xml_document document;
    const auto root = ParsePackage(builder, 0x62, document);
    EXPECT_STREQ(root.attribute("Type").value(), "sign");
    EXPECT_EQ(Children(root),
        (TChildren {{"CertificateId", "04:14:AB"}, {"Password", "a<b>&c\"'"},
            {"SigningTime", "2024-11-15T14:5:0Z"}, {"Content", "AAEC"},
            {"ReturnCertType", "xml"}}));
    // Here the content element has no attribute, unlike Subscriber and SOAP, which announce their
    // encoding.
    EXPECT_FALSE(root.child("Content").first_attribute());
}

TEST(RequestBuilder, PasswordPassesThroughTheAnsiCodePage)
{
    TRequestsCreatorForCS builder;
    // Cyrillic is in windows-1251, the Chinese character is not.
    builder.CreateBufForSignString("id", "пароль中", At(2024, 1, 1), "AA==");
    pugi::xml_document document;
    const auto root = ParsePackage(builder, 0x62, document);
    // The character takes three bytes in UTF-8 but becomes one question mark, so the replacement
    // works per character and not per byte.
    EXPECT_STREQ(root.child("Password").text().get(), "пароль?");
}

TEST(RequestBuilder, VerifyRequestWithEmptyAndNonEmptySignature)
{
    // An empty signature still has to produce its element; leaving it out would shorten the list
    // of children.
    for (const std::string signature : {"", "MIIB+/=="}) {
        TRequestsCreatorForCS builder;
        ASSERT_TRUE(builder.CreateBufForVerifySignature("TWE=", signature));
        pugi::xml_document document;
        const auto root = ParsePackage(builder, 0x63, document);
        EXPECT_STREQ(root.attribute("Type").value(), "verify");
        EXPECT_EQ(Children(root),
            (TChildren {{"Content", "TWE="}, {"Signature", signature}, {"ReturnCertType", "xml"}}));
    }
}

TEST(RequestBuilder, EnvelopAndIapRequestsMarkTheirBase64Element)
{
    TRequestsCreatorForCS envelop;
    // The date lies one day before the supported range, so the request carries the lower limit,
    // 2000-1-1T0:0:0Z, instead of 1999.
    ASSERT_TRUE(envelop.CreateBufForEnvelopSubscriberString("id", "pw", At(1999, 12, 31), "U1U="));
    pugi::xml_document document;
    auto root = ParsePackage(envelop, 0x64, document);
    EXPECT_STREQ(root.attribute("Type").value(), "envelopSubscriber");
    EXPECT_EQ(Children(root),
        (TChildren {{"CertificateId", "id"}, {"Password", "pw"}, {"SigningTime", "2000-1-1T0:0:0Z"},
            {"Subscriber", "U1U="}}));
    EXPECT_STREQ(root.child("Subscriber").attribute("Encoding").value(), "Base64");

    TRequestsCreatorForCS iap;
    ASSERT_TRUE(iap.CreateBufForCreateIapString("PFM+"));
    pugi::xml_document iapDocument;
    root = ParsePackage(iap, 0x65, iapDocument);
    EXPECT_STREQ(root.attribute("Type").value(), "createIAP");
    EXPECT_EQ(Children(root), (TChildren {{"SOAP", "PFM+"}}));
    EXPECT_STREQ(root.child("SOAP").attribute("Encoding").value(), "Base64");
}

TEST(TimeManager, SigningTimeTextsAndTheirClamp)
{
    // Fields are written without zero padding, and values are held between 2000-1-1T0:0:0Z and
    // 2127-12-31T23:59:59Z. Milliseconds are cut, not rounded: 14:05:00.999 stays 14:5:0. Zero
    // falls below the range and gives the lower limit.
    const std::pair<TDateTime, const char*> cases[] = {
        {At(2024, 3, 5, 9, 7, 3), "2024-3-5T9:7:3Z"},
        {At(2024, 11, 15, 14, 5, 0), "2024-11-15T14:5:0Z"},
        {At(2024, 11, 15, 14, 5, 0, 999), "2024-11-15T14:5:0Z"},
        {At(1999, 12, 31, 23, 59, 59), "2000-1-1T0:0:0Z"},
        {At(2000, 1, 1), "2000-1-1T0:0:0Z"},
        {At(2127, 12, 31, 23, 59, 58), "2127-12-31T23:59:58Z"},
        {At(2128, 1, 1), "2127-12-31T23:59:59Z"},
        {At(2130, 1, 1, 12, 30, 0), "2127-12-31T23:59:59Z"},
        {0, "2000-1-1T0:0:0Z"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(TTimeManager().FormattedTimeForCS(value), text);
    }
    EXPECT_EQ(TTimeManager().ConvertWithoutColon(At(2024, 3, 5, 9, 7, 3)), "2024-3-5T9_7_3Z");
    // This variant does not clamp: 1990 passes through unchanged, although FormattedTimeForCS
    // would raise it to 2000.
    EXPECT_EQ(TTimeManager().ConvertWithoutColon(At(1990, 1, 2, 3, 4, 5)), "1990-1-2T3_4_5Z");
}

TEST(TimeManager, ReadsAnswerDatesInBothFormats)
{
    struct TCase {
        const char* Text;
        const char* Format;
        TDateTime Expected;
    };
    // The format fixes only the order of the date fields. The time is optional, may follow a T or
    // a space, and may lack seconds or the final Z; single digits are accepted. Empty text yields
    // 0 instead of an exception.
    const TCase cases[] = {
        {"2023-05-01T10:20:30Z", "yyyy-mm-dd", At(2023, 5, 1, 10, 20, 30)},
        {"2023-05-01", "yyyy-mm-dd", At(2023, 5, 1)},
        {"2023-5-1 7:08", "yyyy-mm-dd", At(2023, 5, 1, 7, 8)},
        {"2024-02-29", "yyyy-mm-dd", At(2024, 2, 29)},
        {"01-05-2023", "dd-mm-yyyy", At(2023, 5, 1)},
        {"29-02-2024T23:59:59Z", "dd-mm-yyyy", At(2024, 2, 29, 23, 59, 59)},
        {"", "yyyy-mm-dd", 0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(
            TTimeManager().ConvertDateTimeStringToTDateTime(c.Text, c.Format), c.Expected)
            << c.Text;
    }
}

TEST(TimeManager, UnreadableDatesThrow)
{
    // Besides impossible dates and hours, the reader refuses a field order that differs from the
    // format, slashes as separators, a numeric zone offset and trailing words. A lone T throws
    // even though empty text is accepted.
    const std::pair<const char*, const char*> cases[] = {
        {"2023-13-01", "yyyy-mm-dd"},
        {"2023-02-30", "yyyy-mm-dd"},
        {"01-05-2023", "yyyy-mm-dd"},
        {"2023-05-01", "dd-mm-yyyy"},
        {"2023/05/01", "yyyy-mm-dd"},
        {"yesterday", "yyyy-mm-dd"},
        {"2023-05-01T25:00:00Z", "yyyy-mm-dd"},
        {"2023-05-01T10:20:30+03:00", "yyyy-mm-dd"},
        {"2023-05-01 junk", "yyyy-mm-dd"},
        {"T", "yyyy-mm-dd"},
    };
    for (const auto& [text, format] : cases) {
        EXPECT_THROW(TTimeManager().ConvertDateTimeStringToTDateTime(text, format), EConvertError)
            << text;
    }
}

} // namespace
} // namespace quillor
