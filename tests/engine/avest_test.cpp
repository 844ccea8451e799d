/*
 * Runs TSimpleSignVerify against stub builds of the Avest library to check when the library is
 * bound, how it signs and when it is unloaded. The fixture writes a provider list into a temporary
 * data home and tells the stub through environment variables where its key and attribute files
 * are. A test sets AvestLibraryName first, because GetCryptoProvidersType or GetContainerList then
 * performs the discovery that loads the library. Signing tests also install the stub key before
 * they list containers, and pass a container from that list to SignByCont. The environment and the
 * loaded libraries belong to the whole process, so what one test leaves behind could change the
 * next.
 */
#include "common/file_trust.h"
#include "common/files.h"
#include "common/text.h"
#include "engine/simplesignverify.h"
#include "platform/keycontainer.h"
#include "support/avest_stub_key.h"
#include "support/closed_port.h"
#include "support/testcerts.h"

#include <algorithm>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sstream>

namespace quillor {
namespace {

// Whether the process has the library loaded (asking does not load it).
bool IsLoaded(const char* path)
{
    // RTLD_NOLOAD returns a handle only if the library is already in the process. That handle
    // counts as a reference, and keeping it would hold the library loaded and spoil the later
    // checks.
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle); // the reference this question took
    return true;
}

class AvestTest : public ::testing::Test {
protected:
    // Must be declared before m_stubDir, whose initialiser calls root() on it; members are
    // initialised in the order of declaration.
    test::TTempDataHome m_home;
    std::filesystem::path m_stubDir = m_home.root() / "avest-stub";

    void SetUp() override
    {
        // The section with Type=420 is what makes IsAvestExists true in these tests, whether or
        // not a library can be bound. The same number comes back as ProviderType after signing.
        m_home.WriteProviders("[Avest CSP Bel]\nType=420\n[Software]\nType=80\n");
        std::filesystem::create_directories(m_stubDir / "attr");
        setenv("QUILLOR_AVEST_STUB_DIR", m_stubDir.c_str(), 1);
        // Clears a value inherited from outside, so that the stub starts up normally unless a test
        // asks for the failure.
        unsetenv("QUILLOR_AVEST_STUB_INIT_FAIL");
    }
    // Runs after a failed assertion too, so a test that stops halfway does not pass its stub
    // settings on.
    void TearDown() override
    {
        unsetenv("QUILLOR_AVEST_STUB_DIR");
        unsetenv("QUILLOR_AVEST_STUB_INIT_FAIL");
    }

    // The lines have the form OID=value and are stored in the ANSI code page, so a Cyrillic value
    // has to be converted from the UTF-8 of this source first.
    void Attr(const std::string& name, const std::string& utf8Lines)
    {
        test::WriteTempFile(m_stubDir / "attr" / name, Utf8ToAnsi(utf8Lines));
    }
};

// A library that another user could have replaced is not loaded into the agent.
TEST_F(AvestTest, ALibraryOthersCanWriteIsNotLoaded)
{
    std::vector<std::string> reports;
    // The reporter is global and captures a local vector by reference, so it must be reset before
    // the test returns; a later report would otherwise write into a dead object.
    SetUntrustedFileReporter([&](const std::string& text) { reports.push_back(text); });
    const auto shared = m_home.root() / "shared";
    std::filesystem::create_directories(shared);
    std::filesystem::copy_file(QUILLOR_AVEST_STUB, shared / "libAvCryptMail.so");
    // Only the directory is opened up. Whoever can write to it can swap the file inside, so the
    // permissions of the library alone do not decide.
    std::filesystem::permissions(shared, std::filesystem::perms::all);
    {
        TSimpleSignVerify engine;
        engine.AvestLibraryName = (shared / "libAvCryptMail.so").string();
        EXPECT_NO_THROW(engine.GetCryptoProvidersType());
        // The provider still counts as present, since that comes from the provider list; only the
        // binding is refused, with one report that names the directory.
        EXPECT_TRUE(engine.IsAvestExists());
        EXPECT_FALSE(engine.IsAvestBound());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find(shared.string()), std::string::npos) << reports[0];
    }
    // Same file, same path, but only the owner may write now. The library binds this time, which
    // shows that the directory permissions were the reason for the refusal.
    std::filesystem::permissions(shared, std::filesystem::perms::owner_all);
    {
        TSimpleSignVerify engine;
        engine.AvestLibraryName = (shared / "libAvCryptMail.so").string();
        engine.GetCryptoProvidersType();
        EXPECT_TRUE(engine.IsAvestBound());
    }
    SetUntrustedFileReporter(nullptr);
}

// The first block is the normal case. A missing entry point or a failed initialisation only leaves
// the engine unbound, while a file that cannot be loaded as a library throws.
TEST_F(AvestTest, BindingFailuresAreQuietExceptABrokenLibrary)
{
    {
        TSimpleSignVerify engine;
        engine.AvestLibraryName = QUILLOR_AVEST_STUB;
        engine.GetCryptoProvidersType();
        EXPECT_TRUE(engine.IsAvestExists());
        EXPECT_TRUE(engine.IsAvestBound());
    }
    {
        TSimpleSignVerify engine;
        engine.AvestLibraryName = QUILLOR_AVEST_STUB_INCOMPLETE; // lacks AvCmGetMsgParam
        EXPECT_NO_THROW(engine.GetCryptoProvidersType());
        EXPECT_FALSE(engine.IsAvestBound());
        EXPECT_FALSE(IsLoaded(QUILLOR_AVEST_STUB_INCOMPLETE)); // released at once
    }
    {
        setenv("QUILLOR_AVEST_STUB_INIT_FAIL", "1", 1);
        TSimpleSignVerify engine;
        engine.AvestLibraryName = QUILLOR_AVEST_STUB;
        EXPECT_NO_THROW(engine.GetCryptoProvidersType());
        EXPECT_FALSE(engine.IsAvestBound());
        unsetenv("QUILLOR_AVEST_STUB_INIT_FAIL");
        // The same engine is used again, so a failed binding must not be remembered as final.
        engine.GetCryptoProvidersType(); // a later discovery tries again
        EXPECT_TRUE(engine.IsAvestBound());
    }
    {
        TSimpleSignVerify engine;
        // The file exists and is readable, so this tests a library that cannot be loaded and not
        // one that is absent.
        engine.AvestLibraryName = test::WriteTempFile(m_home.root() / "broken.so", "not a library");
        try {
            engine.GetCryptoProvidersType();
            FAIL() << "a broken library must fail discovery";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "сбой при обращении к AvestCSP : код ошибки 193");
        }
        EXPECT_TRUE(engine.IsAvestExists()); // flags already set stay set
        EXPECT_FALSE(engine.IsAvestBound());
    }
}

TEST_F(AvestTest, CheckAvCmResultNamesTheOperationAndTheWrappedNumber)
{
    TSimpleSignVerify engine;
    engine.AvestLibraryName = QUILLOR_AVEST_STUB;
    engine.GetCryptoProvidersType();
    ASSERT_TRUE(engine.IsAvestBound());
    EXPECT_NO_THROW(engine.CheckAvCmResult("AvCmLogin", 0, 0));
    // The number is the result minus 0xE82A0100 in 32 unsigned bits: 0xE82A0125 gives 0x25, which
    // is 37, and 0xE82A00FF gives -1, which wraps to 4294967295.
    const std::pair<AvCmResult, std::string> rows[] = {
        {0xE82A0101, "General failure (AvCmLogin) 1"},
        {0xE82A0125, "No more elements (AvCmLogin) 37"},
        {0xE82A00FF, "Unknown error (AvCmLogin) 4294967295"},
    };
    for (const auto& [result, message] : rows) {
        try {
            engine.CheckAvCmResult("AvCmLogin", result, 0);
            FAIL();
        } catch (const ECryptoError&) {
            FAIL() << "must be a plain exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST_F(AvestTest, SignsThroughTheMessageApiAndMergesAttributeCertificates)
{
    const auto cert
        = test::MakeCert({.Subject = {{"2.5.4.3", "Avest Holder"}, {"2.5.4.7", "Гомель"},
                              {"2.5.4.17", "246000"}, {"2.5.4.10", "ООО Тест"}}});
    ASSERT_TRUE(test::InstallAvestStubKey(m_stubDir, cert));
    Attr("1-ignored.attr", "2.5.4.7=Брест\n"); // no trading permission: changes nothing
    // The 40346.1 line makes this file count. Its city replaces the one in the certificate, and
    // the postal code, which it lacks, disappears. The date is read as day.month.year: 01.02.2020
    // is 1 February, day 43862 counted from 30 December 1899.
    Attr("2-used.attr",
        "1.3.6.1.4.1.40346.1=99\n2.5.4.7=Минск\n2.5.29.37=x 1.2.643.6.3.1.2.3=y\n"
        "1.3.6.1.4.1.12656.113.3=01.02.2020\n");

    TSimpleSignVerify engine;
    engine.AvestLibraryName = QUILLOR_AVEST_STUB;
    // With nothing listening on this port, the single container found can only come from the stub.
    // The object stays in scope while the engine uses its port number.
    const test::TClosedPort cryptoService; // CryptoService is not running
    engine.CryptoPort = cryptoService.port();
    TContainerList list;
    // No separate discovery call is made: listing the containers also binds the library, as the
    // check below confirms.
    engine.GetContainerList(list, coListWithCert);
    ASSERT_EQ(list.Count(), 1u);
    ASSERT_TRUE(engine.IsAvestBound());

    const std::string text = Utf8ToAnsi("Данные");
    std::string signature;
    TCertInfo info;
    engine.SignByCont(list.Object(0), "ignored", text, signature, &info, 0);
    EXPECT_EQ(info.ProviderType(), 420u);
    const auto data = test::WriteTempFile(m_home.root() / "data.bin", text);
    // The signature is raw DER here, so it goes to openssl without Base64 decoding.
    const auto sig = test::WriteTempFile(m_home.root() / "sig.der", signature);
    const auto [rc, out] = test::Run("openssl cms -verify -binary -inform DER -noverify -in " + sig
        + " -content " + data + " -out /dev/null 2>&1");
    EXPECT_EQ(rc, 0) << out;

    // The address lines are replaced, the incorporation form and the date are rewritten.
    EXPECT_EQ(info.SubjectString(),
        "2.5.4.3=Avest Holder\r\n2.5.4.10=ООО Тест\r\n1.3.6.1.4.1.40346.1=99\r\n2.5.4.7=Минск\r\n"
        "1.2.643.6.3.1.2.1=Индивидуальный предприниматель\r\n1.3.6.1.4.1.12156.2.2.2.3=43862\r\n");
    EXPECT_EQ(info.SubjectOIDString(), info.SubjectString());
    EXPECT_EQ(info.GetSubjectFieldByX500Name("L"), "Гомель"); // X.500 lists untouched

    // A date attribute that is not a date fails the signing.
    Attr("3-bad.attr", "1.3.6.1.4.1.40346.1=99\n1.3.6.1.4.1.12656.113.4.1=2020-02-01\n");
    try {
        engine.SignByCont(list.Object(0), "", text, signature, &info, 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "'2020-02-01' is not a valid date");
    }
}

// The library and its entry points belong to the engine that loaded it: another engine whose
// binding fails leaves them alone, and the library stays loaded until its engine ends, which
// finalises and unloads it.
TEST_F(AvestTest, TheLibraryLivesAsLongAsTheEngineThatLoadedIt)
{
    const auto cert = test::MakeCert({.Subject = {{"2.5.4.3", "Avest Holder"}}});
    ASSERT_TRUE(test::InstallAvestStubKey(m_stubDir, cert));
    const auto log = m_home.root() / "calls.log";
    setenv("QUILLOR_AVEST_STUB_LOG", log.c_str(), 1);
    // Reads the log again on each call, so the result is a snapshot of that moment. A log that
    // does not exist yet counts as empty.
    const auto calls = [&] {
        std::vector<std::string> lines;
        std::istringstream in(ReadWholeFile(log).value_or(""));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    };
    const test::TClosedPort cryptoService;

    // The test depends on this starting state: a reference held elsewhere in the process would
    // keep the library loaded and make the last check fail.
    ASSERT_FALSE(IsLoaded(QUILLOR_AVEST_STUB));
    // Held by pointer so that the test can end the engine at a chosen point and look at the log
    // and the loaded libraries afterwards.
    auto engine = std::make_unique<TSimpleSignVerify>();
    engine->AvestLibraryName = QUILLOR_AVEST_STUB;
    engine->CryptoPort = cryptoService.port();
    TContainerList list;
    engine->GetContainerList(list, coListWithCert);
    ASSERT_TRUE(engine->IsAvestBound());
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_TRUE(IsLoaded(QUILLOR_AVEST_STUB));

    {
        // A second engine whose library lacks an entry point binds nothing and empties nothing.
        TSimpleSignVerify other;
        other.AvestLibraryName = QUILLOR_AVEST_STUB_INCOMPLETE;
        other.GetCryptoProvidersType();
        EXPECT_FALSE(other.IsAvestBound());
    }
    EXPECT_FALSE(IsLoaded(QUILLOR_AVEST_STUB_INCOMPLETE));

    // The number of lines so far is also the index of the first line that signing will add, which
    // is why during[before] is the first call made by SignByCont.
    const auto before = calls().size();
    std::string signature;
    TCertInfo info;
    engine->SignByCont(list.Object(0), "", "text", signature, &info, 0);
    EXPECT_FALSE(signature.empty());
    const auto during = calls();
    // Guards the index below: without a new line, during[before] would be past the end.
    ASSERT_GT(during.size(), before);
    EXPECT_EQ(during[before], "AvCmLogin 1");
    // "AvCmInit 2" is the entry the stub logs when it is finalised. Its absence here shows that
    // neither the second engine nor the signing shut the library down.
    EXPECT_EQ(std::count(during.begin(), during.end(), "AvCmInit 2"), 0);
    EXPECT_TRUE(IsLoaded(QUILLOR_AVEST_STUB)); // still there between requests

    engine.reset();
    EXPECT_EQ(calls().back(), "AvCmInit 2");
    EXPECT_FALSE(IsLoaded(QUILLOR_AVEST_STUB));
    // The fixture does not clear this variable, so the test does it itself once the last log entry
    // has been read.
    unsetenv("QUILLOR_AVEST_STUB_LOG");
}

} // namespace
} // namespace quillor
