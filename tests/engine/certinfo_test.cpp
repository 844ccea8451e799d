/*
 * Checks the plain data holders for certificates and key containers, without files, keys or
 * providers. Values are put in through setters or loaders and read back, which shows where they
 * are normalised, what a clear leaves behind and which of two certificates is preferred.
 */
#include "engine/certinfo.h"
#include "engine/containerinfo.h"

#include <gtest/gtest.h>

namespace quillor {
namespace {

TEST(CertInfoTest, ListPropertiesReadWithFinalLineBreakAndSplitAtAnyBreak)
{
    TCertInfo info;
    EXPECT_EQ(info.SubjectOIDString(), "");
    // The getter ends the last line with a break even if the text was set without one; text that
    // already ends in a break gets no second one.
    info.SetSubjectOIDString("2.5.4.3=Ann\r\n2.5.4.9=Main st. a=b");
    EXPECT_EQ(info.SubjectOIDString(), "2.5.4.3=Ann\r\n2.5.4.9=Main st. a=b\r\n");
    info.SetSubjectOIDString("2.5.4.3=Ann\r\n2.5.4.9=Main st. a=b\r\n");
    EXPECT_EQ(info.SubjectOIDString(), "2.5.4.3=Ann\r\n2.5.4.9=Main st. a=b\r\n");
    // A lone "\n" and a lone "\r" each count as a line break and are read back as "\r\n".
    info.SetIssuerX500String("CN=a\nO=b\rC=BY");
    EXPECT_EQ(info.IssuerX500String(), "CN=a\r\nO=b\r\nC=BY\r\n");

    // Lookups: first line by name in any case, value after the first '='.
    EXPECT_EQ(info.GetSubjectFieldByOIDName("2.5.4.9"), "Main st. a=b");
    EXPECT_EQ(info.GetIssuerFieldByX500Name("cn"), "a");
    // A name that is not there, or a list that was never set, gives "" and no error.
    EXPECT_EQ(info.GetSubjectFieldByOIDName("2.5.4.10"), "");
    EXPECT_EQ(info.GetExtensionFieldByOIDName("2.5.29.15"), "");
}

TEST(CertInfoTest, ClearKeepsSubjectIssuerSigningTimeAndProviderType)
{
    TCertInfo info;
    info.LoadCertFromStream("raw");
    info.SetSubjectString("s");
    info.SetIssuerString("i");
    info.SetSigningTime(45000.5);
    info.SetProviderType(80);
    info.SetCertName("n");
    info.SetSerialNumber("01");
    info.SetPublicKey("AA");
    info.SetPublicKeySHA1("BB");
    info.SetPublicKeyLength(1);
    info.SetValidFrom(1);
    info.SetValidTo(2);
    info.SetSubjectOIDString("a=b");
    info.SetExtensionsOIDString("c=d");
    // Fields on both sides of the rule hold non-default values by now, so each check below can
    // tell kept from cleared.
    info.Clear();
    EXPECT_EQ(info.CertRawData(), "");
    EXPECT_EQ(info.CertName() + info.SerialNumber() + info.PublicKey() + info.PublicKeySHA1(), "");
    EXPECT_EQ(info.PublicKeyLength(), 0);
    EXPECT_EQ(info.ValidFrom(), 0);
    EXPECT_EQ(info.ValidTo(), 0);
    EXPECT_EQ(info.SubjectOIDString() + info.ExtensionsOIDString(), "");
    EXPECT_EQ(info.SubjectString(), "s");
    EXPECT_EQ(info.IssuerString(), "i");
    EXPECT_EQ(info.SigningTime(), 45000.5);
    EXPECT_EQ(info.ProviderType(), 80u);

    info.LoadCertFromStream("abc");
    // A null pointer or a zero size leaves the earlier bytes in place. The call with size 2 then
    // replaces "abc" by "xy": it neither appends nor reads the third byte.
    info.GetCertificateRawDataFromCertContext(nullptr, 5);
    info.GetCertificateRawDataFromCertContext("xyz", 0);
    EXPECT_EQ(info.CertRawData(), "abc");
    info.GetCertificateRawDataFromCertContext("xyz", 2);
    EXPECT_EQ(info.CertRawData(), "xy");
}

TEST(ContainerInfoTest, CertDataPrefersTheContainerCertificate)
{
    TContainerInfo info;
    EXPECT_FALSE(info.CertData().IsAvailable);
    EXPECT_EQ(info.CertData().CertEncodedData, nullptr);
    info.SetCertStorName("store");
    info.SetCertContName("container");
    info.LoadCertAsCertStor("SS", 2);
    EXPECT_TRUE(info.IsCertInStor());
    EXPECT_FALSE(info.IsCertInCont());
    EXPECT_EQ(info.CertData().CertName, "store");
    // From here both certificates are present, and name and bytes both have to come from the
    // container one.
    info.LoadCertAsCertCont("CCC", 3);
    info.LoadCertAsCertCont(nullptr, 3); // ignored
    const auto data = info.CertData();
    EXPECT_EQ(data.CertName, "container");
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(data.CertEncodedData), data.CertEncodedSize),
        "CCC");
}

} // namespace
} // namespace quillor
