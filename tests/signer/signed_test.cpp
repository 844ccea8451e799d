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
class ScriptedDialogs : public ISignerDialogs {
public:
    bool ChooseSigner(const std::vector<std::string>& names, int& selectedIndex) override
    {
        chooserNames.push_back(names);
        elapse();
        if (!choice) {
            return false;
        }
        selectedIndex = *choice;
        return true;
    }
    bool EnterPassword(const std::string& caption, std::string& password) override
    {
        captions.push_back(caption);
        elapse();
        if (!password_) {
            return false;
        }
        password = *password_;
        return true;
    }
    void elapse() { now += secondsInDialog; }

    std::optional<int> choice = 0;
    std::optional<std::string> password_ = "pw";
    std::chrono::seconds secondsInDialog {0};
    std::chrono::steady_clock::time_point now {};
    std::vector<std::vector<std::string>> chooserNames;
    std::vector<std::string> captions;
};

class SignEDTest : public ::testing::Test {
protected:
    SignEDTest()
    {
        signer.SimpleSignVerify = &f.engine;
        signer.Dialogs = &dialogs;
        signer.SetClock([this] { return dialogs.now; });
    }

    bool sign(TDateTime signingTime = 0)
    {
        signature.clear();
        return signer.SignBuffer(kText, signature, certInfo, signingTime);
    }
    std::string signerName() { return test::inspectSignature(signature, kText).signerCommonName; }

    test::SignerFixture f;
    ScriptedDialogs dialogs;
    TSignED signer;
    std::string signature;
    TCertInfo certInfo;
};

TEST_F(SignEDTest, OneContainerSkipsTheChooserButAsksThePassword)
{
    f.addContainer("only", "Единственный", "pw");
    ASSERT_TRUE(sign());
    EXPECT_TRUE(dialogs.chooserNames.empty());
    ASSERT_EQ(dialogs.captions.size(), 1u);
    EXPECT_EQ(dialogs.captions[0], "Введите пароль для доступа к контейнеру \"only\"");
    EXPECT_EQ(signerName(), "Единственный");
    EXPECT_EQ(signer.ContainerNameAsContId(), "only");
    EXPECT_EQ(signer.Password, "pw");
}

TEST_F(SignEDTest, ChooserListsTheCertificatesAndSignsWithTheChosenOne)
{
    f.addContainer("a", "Первый", "pw");
    f.addContainer("b", "Второй", "pw");
    dialogs.choice = 1;
    ASSERT_TRUE(sign());
    ASSERT_EQ(dialogs.chooserNames.size(), 1u);
    const auto& names = dialogs.chooserNames[0];
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0].find("Первый"), std::string::npos) << names[0];
    EXPECT_NE(names[1].find("Второй"), std::string::npos) << names[1];
    EXPECT_EQ(signerName(), "Второй");
    EXPECT_EQ(certInfo.CertRawData(), f.certs[1].der);

    // The chosen container and password are kept for silent signing.
    signer.SilentMode = true;
    dialogs.choice.reset();
    ASSERT_TRUE(sign());
    EXPECT_EQ(signerName(), "Второй");
    EXPECT_EQ(dialogs.chooserNames.size(), 1u);

    // Naming another container switches to it.
    signer.SetContainerNameAsContId("a");
    ASSERT_TRUE(sign());
    EXPECT_EQ(signerName(), "Первый");
}

TEST_F(SignEDTest, CancellingEitherDialogIsAFalseResult)
{
    f.addContainer("a", "Первый", "pw");
    f.addContainer("b", "Второй", "pw");
    dialogs.choice.reset();
    EXPECT_FALSE(sign());
    EXPECT_TRUE(signature.empty());
    EXPECT_TRUE(dialogs.captions.empty());

    dialogs.choice = 0;
    dialogs.password_.reset();
    signer.Password = "unchanged";
    EXPECT_FALSE(sign());
    EXPECT_TRUE(signature.empty());
    EXPECT_EQ(signer.Password, "unchanged");
}

TEST_F(SignEDTest, WrongPasswordFailsWithTheEnginesError)
{
    f.addContainer("a", "Первый", "right");
    dialogs.password_ = "wrong";
    EXPECT_THROW(sign(), ECryptoError);
}

TEST_F(SignEDTest, SecondsInTheDialogsAdvanceTheSigningTime)
{
    f.addContainer("a", "Первый", "pw");
    f.addContainer("b", "Второй", "pw");
    dialogs.secondsInDialog = std::chrono::seconds(4); // chooser and prompt: 8 seconds
    const TDateTime start = encodeDateTime({2025, 6, 30, 23, 59, 55});
    ASSERT_TRUE(sign(start));
    const auto facts = test::inspectSignature(signature, kText);
    EXPECT_EQ(formatDateTime("yyyy-mm-dd hh:nn:ss", facts.signingTime), "2025-07-01 00:00:03");

    // A signing time of 0 stays 0: the engine signs with the current time.
    ASSERT_TRUE(sign(0));
    EXPECT_NEAR(test::inspectSignature(signature, kText).signingTime, nowLocal(), 120.0 / 86400);
}

TEST_F(SignEDTest, SilentModeNeedsAContainerName)
{
    f.addContainer("a", "Первый", "pw");
    signer.SilentMode = true;
    try {
        sign();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Не задано имя контейнера.");
    }
    signer.SetContainerNameAsContId("   ");
    EXPECT_THROW(sign(), std::runtime_error);
    EXPECT_TRUE(dialogs.chooserNames.empty());
    EXPECT_TRUE(dialogs.captions.empty());
}

TEST_F(SignEDTest, ConfigurationAndListFailures)
{
    TSignED unlinked;
    std::string out;
    try {
        unlinked.SignBuffer(kText, out, certInfo, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SignED: Не заданно свойство SimpleSignVerify ");
    }
    try {
        sign();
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
    f.addContainer("a", "Первый", "pw");
    const auto path = f.home.root() / "документ.bin";
    test::writeTempFile(path, kText);
    ASSERT_TRUE(signer.SignFile(path.string(), signature, certInfo, 0));
    EXPECT_EQ(signerName(), "Первый");

    const auto missing = (f.home.root() / "нет.bin").string();
    try {
        signer.SignFile(missing, signature, certInfo, 0);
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
        EXPECT_EQ(timer.Ticks(), started ? 6 : 0);
    }
}

} // namespace
} // namespace quillor
