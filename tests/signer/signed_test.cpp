// TSignED with scripted dialogs over real software key containers.
#include "signer/signed.h"
#include "signer_fixture.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

namespace quillor {
namespace {

const std::string kText = "Документ для подписи";

// Answers the dialogs as a user would and lets the clock run while they are "open".
class TScriptedDialogs : public ISignerDialogs {
public:
    bool ChooseSigner(const std::vector<std::string>& names, int& selectedIndex) override
    {
        // The call is recorded and the clock moved before the cancel check, so a cancelled dialog
        // leaves its trace and takes its time as well.
        ChooserNames.push_back(names);
        Elapse();
        // An empty Choice plays the user pressing cancel: the result is false and selectedIndex
        // stays as the caller set it. EnterPassword treats an empty Password the same way.
        if (!Choice) {
            return false;
        }
        selectedIndex = *Choice;
        return true;
    }
    bool EnterPassword(const std::string& caption, std::string& password) override
    {
        Captions.push_back(caption);
        Elapse();
        if (!Password) {
            return false;
        }
        password = *Password;
        return true;
    }
    void Elapse() { Now += SecondsInDialog; }

    // By default the user picks the first certificate and types "pw"; a test changes these values
    // or resets them to cancel.
    std::optional<int> Choice = 0;
    std::optional<std::string> Password = "pw";
    std::chrono::seconds SecondsInDialog {0};
    std::chrono::steady_clock::time_point Now {};
    std::vector<std::vector<std::string>> ChooserNames;
    std::vector<std::string> Captions;
};

class SignEDTest : public ::testing::Test {
protected:
    SignEDTest()
    {
        m_signer.SimpleSignVerify = &m_f.Engine;
        m_signer.Dialogs = &m_dialogs;
        // The signer takes its time from the scripted dialogs, and only Elapse moves that time.
        // Whatever runs between the dialogs therefore counts as zero seconds.
        m_signer.SetClock([this] { return m_dialogs.Now; });
    }

    bool Sign(TDateTime signingTime = 0)
    {
        m_signature.clear();
        return m_signer.SignBuffer(kText, m_signature, m_certInfo, signingTime);
    }
    // Reads the signature left by the last Sign call and checks it against kText. The name comes
    // back empty when the signature does not verify.
    std::string SignerName() { return test::InspectSignature(m_signature, kText).SignerCommonName; }

    test::TSignerFixture m_f;
    TScriptedDialogs m_dialogs;
    TSignED m_signer;
    std::string m_signature;
    TCertInfo m_certInfo;
};

TEST_F(SignEDTest, OneContainerSkipsTheChooserButAsksThePassword)
{
    m_f.AddContainer("only", "Единственный", "pw");
    ASSERT_TRUE(Sign());
    EXPECT_TRUE(m_dialogs.ChooserNames.empty());
    ASSERT_EQ(m_dialogs.Captions.size(), 1u);
    EXPECT_EQ(m_dialogs.Captions[0], "Введите пароль для доступа к контейнеру \"only\"");
    EXPECT_EQ(SignerName(), "Единственный");
    // A successful signing leaves the container name and the password in the signer, and silent
    // signing later works from these two values.
    EXPECT_EQ(m_signer.ContainerNameAsContId(), "only");
    EXPECT_EQ(m_signer.Password, "pw");
}

TEST_F(SignEDTest, ChooserListsTheCertificatesAndSignsWithTheChosenOne)
{
    m_f.AddContainer("a", "Первый", "pw");
    m_f.AddContainer("b", "Второй", "pw");
    // Choices count from 0 in the order the names are listed, so 1 means container "b".
    m_dialogs.Choice = 1;
    ASSERT_TRUE(Sign());
    ASSERT_EQ(m_dialogs.ChooserNames.size(), 1u);
    const auto& names = m_dialogs.ChooserNames[0];
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0].find("Первый"), std::string::npos) << names[0];
    EXPECT_NE(names[1].find("Второй"), std::string::npos) << names[1];
    EXPECT_EQ(SignerName(), "Второй");
    // Certs grows by one with each AddContainer call, so index 1 holds the certificate of "b".
    EXPECT_EQ(m_certInfo.CertRawData(), m_f.Certs[1].Der);

    // The chosen container and password are kept for silent signing.
    m_signer.SilentMode = true;
    // With no choice set, the chooser would answer with a cancel and Sign would return false.
    // Success here shows that the chooser was not consulted.
    m_dialogs.Choice.reset();
    ASSERT_TRUE(Sign());
    EXPECT_EQ(SignerName(), "Второй");
    EXPECT_EQ(m_dialogs.ChooserNames.size(), 1u);

    // Naming another container switches to it.
    m_signer.SetContainerNameAsContId("a");
    // Silent mode is still on, and both containers have the password "pw", so the one kept from
    // the first signing fits "a" too.
    ASSERT_TRUE(Sign());
    EXPECT_EQ(SignerName(), "Первый");
}

TEST_F(SignEDTest, CancellingEitherDialogIsAFalseResult)
{
    m_f.AddContainer("a", "Первый", "pw");
    m_f.AddContainer("b", "Второй", "pw");
    m_dialogs.Choice.reset();
    EXPECT_FALSE(Sign());
    EXPECT_TRUE(m_signature.empty());
    // A cancelled chooser ends the operation before the password prompt, so no caption was
    // recorded.
    EXPECT_TRUE(m_dialogs.Captions.empty());

    m_dialogs.Choice = 0;
    m_dialogs.Password.reset();
    // The stored value is a wrong password for this container. A plain false instead of an
    // exception shows that the prompt was still asked outside silent mode, and the last check
    // shows that cancelling it left the stored value alone.
    m_signer.Password = "unchanged";
    EXPECT_FALSE(Sign());
    EXPECT_TRUE(m_signature.empty());
    EXPECT_EQ(m_signer.Password, "unchanged");
}

TEST_F(SignEDTest, WrongPasswordFailsWithTheEnginesError)
{
    m_f.AddContainer("a", "Первый", "right");
    // Unlike a cancel, a wrong password is not a false result: the engine's exception passes
    // through SignBuffer to the caller.
    m_dialogs.Password = "wrong";
    EXPECT_THROW(Sign(), ECryptoError);
}

TEST_F(SignEDTest, SecondsInTheDialogsAdvanceTheSigningTime)
{
    m_f.AddContainer("a", "Первый", "pw");
    m_f.AddContainer("b", "Второй", "pw");
    m_dialogs.SecondsInDialog = std::chrono::seconds(4); // chooser and prompt: 8 seconds
    // Starting five seconds before midnight on the last day of June makes the 8 added seconds
    // cross a day and a month: 23:59:55 becomes 00:00:03 on 1 July.
    const TDateTime start = EncodeDateTime({2025, 6, 30, 23, 59, 55});
    ASSERT_TRUE(Sign(start));
    const auto facts = test::InspectSignature(m_signature, kText);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", facts.SigningTime), "2025-07-01 00:00:03");

    // A signing time of 0 stays 0: the engine signs with the current time.
    ASSERT_TRUE(Sign(0));
    // TDateTime counts in days, so 120.0 / 86400 allows two minutes. Had the 8 dialog seconds been
    // added to 0, the result would lie just after day zero, far outside that tolerance.
    EXPECT_NEAR(test::InspectSignature(m_signature, kText).SigningTime, NowLocal(), 120.0 / 86400);
}

TEST_F(SignEDTest, SilentModeNeedsAContainerName)
{
    m_f.AddContainer("a", "Первый", "pw");
    m_signer.SilentMode = true;
    try {
        Sign();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Не задано имя контейнера.");
    }
    // A name made only of blanks counts as no name at all.
    m_signer.SetContainerNameAsContId("   ");
    EXPECT_THROW(Sign(), std::runtime_error);
    EXPECT_TRUE(m_dialogs.ChooserNames.empty());
    EXPECT_TRUE(m_dialogs.Captions.empty());
}

TEST_F(SignEDTest, ConfigurationAndListFailures)
{
    // This signer has neither an engine nor dialogs set, and the absent engine is what gets
    // reported.
    TSignED unlinked;
    std::string out;
    try {
        unlinked.SignBuffer(kText, out, m_certInfo, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SignED: Не заданно свойство SimpleSignVerify ");
    }
    try {
        // No container was added in this test, so the linked signer finds nothing to offer and
        // fails before any dialog.
        Sign();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
            "Нет ни одного подходящего сертификата.\r\nЕсли у вас есть носитель ключевой "
            "информации, вставьте его в USB-порт компьютера.\r\nЕсли носителя нет, убедитесь, "
            "что CryptoService запущен и повторите операцию");
    }
}

TEST_F(SignEDTest, SignFileSignsTheFilesBytes)
{
    m_f.AddContainer("a", "Первый", "pw");
    const auto path = m_f.Home.root() / "документ.bin";
    // The file gets exactly the bytes of kText, so SignerName, which verifies against kText, also
    // proves that the file's contents were signed.
    test::WriteTempFile(path, kText);
    ASSERT_TRUE(m_signer.SignFile(path.string(), m_signature, m_certInfo, 0));
    EXPECT_EQ(SignerName(), "Первый");

    const auto missing = (m_f.Home.root() / "нет.bin").string();
    try {
        m_signer.SignFile(missing, m_signature, m_certInfo, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
            "Выполнение операции невозможно, т.к. файл " + missing
                + " используется другим процессом.");
    }
}

TEST(SignEDProperties, AboutIsFixedAndTheSetterDropsAForeignContainer)
{
    TSignED signer;
    const auto about = signer.About();
    EXPECT_FALSE(about.empty());
    signer.SetAbout("other");
    EXPECT_EQ(signer.About(), about);

    // The held (empty) description's name is "", so a previous name "x" differs from it.
    ASSERT_NE(signer.ContainerInfo(), nullptr);
    signer.SetContainerNameAsContId("x");
    EXPECT_NE(signer.ContainerInfo(), nullptr) << "the previous value was the held name";
    // The setter compares the held name with the previous value, not the new one. Setting "x"
    // compares "" with "" and keeps the description; setting "y" compares "" with "x" and drops
    // it.
    signer.SetContainerNameAsContId("y");
    EXPECT_EQ(signer.ContainerInfo(), nullptr);
    EXPECT_EQ(signer.ContainerNameAsContId(), "y");
}

} // namespace
} // namespace quillor

namespace quillor {
namespace {

// Only the time with a dialog open counts, in whole seconds, and only once started.
TEST(TickTimer, CountsTheWholeSecondsWithADialogOpen)
{
    using namespace std::chrono;
    steady_clock::time_point now {};
    // The second pass never calls Start, so the same sequence of dialogs must count nothing.
    for (const bool started : {true, false}) {
        TTickTimer timer([&now] { return now; });
        if (started) {
            timer.Start();
        }
        now += seconds(5); // listing containers
        timer.DialogOpened();
        now += milliseconds(3600);
        timer.DialogClosed();
        now += seconds(10); // looking a container up
        timer.DialogOpened();
        now += milliseconds(2500);
        timer.Stop(); // a dialog left open ends with the timer
        now += seconds(7);
        timer.DialogClosed();
        // The open times are 3.6 and 2.5 seconds, together 6.1, which gives 6. Cutting each dialog
        // to whole seconds first would give 3 + 2 = 5, and counting on after Stop would give 13.
        EXPECT_EQ(timer.Ticks(), started ? 6 : 0);
    }
}

} // namespace
} // namespace quillor
