// The Qt chooser and password prompt, alone and driven through TSignED (offscreen).
#include "gui/signer/signer_dialogs.h"
#include "signer_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace quillor::gui {
namespace {

const std::string kText = "Документ";

// The application object is created once and left alive, so later fixtures in the same process
// reuse it. QApplication keeps a reference to argc and the argv pointer for its whole life, which
// is why all three variables are static.
void EnsureApplication()
{
    static int argc = 1;
    static char name[] = "signer_dialog_tests";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) {
        new QApplication(argc, argv);
    }
}

// Answers each modal dialog that appears with the next action, in order.
class TDialogDriver {
public:
    using TAction = std::function<void(QDialog&)>;
    explicit TDialogDriver(std::vector<TAction> actions)
        : m_actions(std::move(actions))
    {
        // The timer also fires inside the nested event loop of a modal dialog. That lets the
        // driver press buttons while the signing call that opened the dialog is still waiting on
        // the stack. The timer is a member, so polling ends with the driver and the captured this
        // cannot outlive it.
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start(5);
    }
    std::vector<QString> Shown; // class names of the dialogs, in order
    std::vector<QString> Captions;

private:
    void Poll()
    {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || dialog->property("answered").toBool()) {
            return;
        }
        // The mark is set before the action runs, so a later tick that finds the same dialog still
        // active does not spend the next action on it. It sits on the dialog object, so a newly
        // created dialog starts unmarked.
        dialog->setProperty("answered", true);
        Shown.push_back(QString::fromLatin1(dialog->metaObject()->className()));
        Captions.push_back(dialog->windowTitle());
        if (m_next < m_actions.size()) {
            m_actions[m_next++](*dialog);
        } else {
            // A dialog beyond the scripted ones is rejected, because leaving it open would block
            // the test in its modal loop. It has already been recorded in Shown, so the size
            // checks still notice it.
            dialog->reject();
        }
    }
    std::vector<TAction> m_actions;
    std::size_t m_next = 0;
    QTimer m_timer;
};

// Lookup goes by object name and type and gives null when nothing matches. The actions use the
// result directly, so the names they pass must equal the object names set in the forms.
template <typename T> T* Child(QDialog& dialog, const char* name)
{
    return dialog.findChild<T*>(QString::fromLatin1(name));
}

TDialogDriver::TAction Choose(int index, std::function<void()> whileOpen = {})
{
    return [index, whileOpen](QDialog& d) {
        // The callback runs before the click, while the dialog still counts as open, so a clock
        // moved here adds to the time spent in the dialog.
        if (whileOpen) {
            whileOpen();
        }
        Child<QComboBox>(d, "edtCertName")->setCurrentIndex(index);
        Child<QPushButton>(d, "btnChoose")->click();
    };
}

TDialogDriver::TAction TypePassword(const QString& text, std::function<void()> whileOpen = {})
{
    return [text, whileOpen](QDialog& d) {
        if (whileOpen) {
            whileOpen();
        }
        Child<QLineEdit>(d, "edtPassword")->setText(text);
        Child<QPushButton>(d, "btnOk")->click();
    };
}

TDialogDriver::TAction Cancel()
{
    return [](QDialog& d) { Child<QPushButton>(d, "btnCancel")->click(); };
}

class SignerDialogsTest : public ::testing::Test {
protected:
    SignerDialogsTest()
    {
        // Qt widgets can be built only after a QApplication exists. The test bodies that create
        // forms run after this constructor.
        EnsureApplication();
        m_signer.SimpleSignVerify = &m_f.Engine;
        m_signer.Dialogs = &m_dialogs;
    }
    bool Sign(TDateTime at = 0)
    {
        // Emptying the signature first means that an empty value after a false result belongs to
        // this call and not to an earlier one.
        m_signature.clear();
        return m_signer.SignBuffer(kText, m_signature, m_certInfo, at);
    }

    // The signer is given the addresses of the engine and the dialogs, so both are declared before
    // it and are destroyed after it.
    test::TSignerFixture m_f;
    TQtSignerDialogs m_dialogs;
    TSignED m_signer;
    std::string m_signature;
    TCertInfo m_certInfo;
};

TEST_F(SignerDialogsTest, ChooserLooksAndBehavesAsSpecified)
{
    TChooseSignerForm form;
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Выберите сертификат для подписи:"));
    EXPECT_EQ(form.width(), 428);
    EXPECT_EQ(form.height(), 119);
    // The outer limits 133 and 174 less the frame (133 outer for 102 inside, as the password
    // prompt has it).
    EXPECT_EQ(form.minimumHeight(), 102);
    // The frame takes 133 - 102 = 31 pixels, so the outer maximum of 174 leaves 174 - 31 = 143
    // inside.
    EXPECT_EQ(form.maximumHeight(), 143);
    EXPECT_EQ(form.font().pixelSize(), 11);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(form.lblCertName->text(), QStringLiteral("Владелец:"));
    EXPECT_FALSE(form.edtCertName->isEditable());
    EXPECT_EQ(form.btnChoose->text(), QStringLiteral("Выбрать"));
    EXPECT_TRUE(form.btnChoose->isDefault());
    EXPECT_EQ(form.btnCancel->text(), QStringLiteral("Отмена"));

    const QString longName = QStringLiteral("Иванов Иван Иванович (ООО «Очень длинное название»)");
    form.edtCertName->addItem(QStringLiteral("Петров"));
    form.edtCertName->addItem(longName);
    // Adding an item to an empty combo box selects it, so the state without a selection (index -1)
    // has to be set explicitly before the button is checked.
    form.edtCertName->setCurrentIndex(-1);
    EXPECT_FALSE(form.btnChoose->isEnabled());
    form.edtCertName->setCurrentIndex(1);
    EXPECT_TRUE(form.btnChoose->isEnabled());
    EXPECT_EQ(form.edtCertName->toolTip(), longName);
    form.edtCertName->setCurrentIndex(-1);
    EXPECT_FALSE(form.btnChoose->isEnabled());
}

TEST_F(SignerDialogsTest, PasswordPromptLooksAndBehavesAsSpecified)
{
    TEnterPasswordForm form;
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Введите пароль для доступа к личному ключу"));
    // Client area 418 x 102, fixed.
    EXPECT_EQ(form.width(), 418);
    EXPECT_EQ(form.height(), 102);
    // Equal minimum and maximum sizes are what keep the window from being resized.
    EXPECT_EQ(form.minimumSize(), QSize(418, 102));
    EXPECT_EQ(form.maximumSize(), QSize(418, 102));
    EXPECT_EQ(form.lblPassword->text(), QStringLiteral("Пароль:"));
    EXPECT_EQ(form.edtPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form.btnOk->text(), QStringLiteral("Ввод"));
    EXPECT_TRUE(form.btnOk->isDefault());
    EXPECT_EQ(form.btnCancel->text(), QStringLiteral("Отмена"));
}

TEST_F(SignerDialogsTest, OneContainerShowsOnlyThePasswordPrompt)
{
    m_f.AddContainer("solo", "Соло", "пароль");
    // The driver has to exist before Sign is called, since Sign does not return until someone has
    // answered its dialog.
    TDialogDriver driver({TypePassword(QStringLiteral("пароль"))});
    ASSERT_TRUE(Sign());
    ASSERT_EQ(driver.Shown.size(), 1u);
    EXPECT_EQ(driver.Shown[0], QStringLiteral("quillor::gui::TEnterPasswordForm"));
    EXPECT_EQ(
        driver.Captions[0], QStringLiteral("Введите пароль для доступа к контейнеру \"solo\""));
    EXPECT_EQ(test::InspectSignature(m_signature, kText).SignerCommonName, "Соло");
}

TEST_F(SignerDialogsTest, ChooseThenTypeSignsWithTheChosenCertificate)
{
    m_f.AddContainer("a", "Первый", "1");
    m_f.AddContainer("b", "Второй", "2");
    // Index 1 is the second container, and only the password "2" opens it. A signature by its
    // owner therefore shows that both the choice and the typed text reached the engine.
    TDialogDriver driver({Choose(1), TypePassword(QStringLiteral("2"))});
    ASSERT_TRUE(Sign());
    ASSERT_EQ(driver.Shown.size(), 2u);
    EXPECT_EQ(driver.Shown[0], QStringLiteral("quillor::gui::TChooseSignerForm"));
    EXPECT_EQ(test::InspectSignature(m_signature, kText).SignerCommonName, "Второй");
}

TEST_F(SignerDialogsTest, CancelInEitherDialogIsFalseWithoutSignatureOrError)
{
    m_f.AddContainer("a", "Первый", "1");
    m_f.AddContainer("b", "Второй", "2");
    {
        // Each driver lives in its own block so that its timer is gone before the next one starts.
        // A leftover driver with no actions remaining would reject the dialogs meant for its
        // successor.
        TDialogDriver driver({Cancel()});
        EXPECT_FALSE(Sign());
        EXPECT_EQ(driver.Shown.size(), 1u);
    }
    EXPECT_TRUE(m_signature.empty());
    {
        TDialogDriver driver({Choose(0), Cancel()});
        EXPECT_FALSE(Sign());
        EXPECT_EQ(driver.Shown.size(), 2u);
    }
    EXPECT_TRUE(m_signature.empty());
}

TEST_F(SignerDialogsTest, TimeSpentInTheDialogsIsAddedToTheSigningTime)
{
    m_f.AddContainer("a", "Первый", "1");
    m_f.AddContainer("b", "Второй", "2");
    // This clock moves only when a wait callback runs, so the real time the test takes has no
    // effect on the result.
    std::chrono::steady_clock::time_point now {};
    m_signer.SetClock([&now] { return now; });
    const auto wait
        = [&now](int seconds) { return [&now, seconds] { now += std::chrono::seconds(seconds); }; };
    // The chooser is open for 12 seconds and the prompt for 50, together 62, so 10:00:00 becomes
    // 10:01:02.
    TDialogDriver driver({Choose(0, wait(12)), TypePassword(QStringLiteral("1"), wait(50))});
    ASSERT_TRUE(Sign(EncodeDateTime({2026, 1, 15, 10, 0, 0})));
    EXPECT_EQ(FormatDateTime(
                  "yyyy-mm-dd hh:nn:ss", test::InspectSignature(m_signature, kText).SigningTime),
        "2026-01-15 10:01:02");
}

TEST_F(SignerDialogsTest, SilentModeWithoutAContainerNameFailsWithoutDialogs)
{
    m_f.AddContainer("a", "Первый", "1");
    m_signer.SilentMode = true;
    TDialogDriver driver({});
    try {
        Sign();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Не задано имя контейнера.");
    }
    // No modal loop is expected here, so pending events are processed by hand to give the poll
    // timer a chance before Shown is checked.
    QApplication::processEvents();
    EXPECT_TRUE(driver.Shown.empty());
}

} // namespace
} // namespace quillor::gui
