// The first start's offer to trust the loopback CA in the browsers: asked once per CA, only for a
// CA limited to the loopback names, and answered without blocking the event loop.
#include "common/spawn.h"
#include "gui/qt_app_test.h"
#include "gui/trust_offer.h"
#include "platform/loopback_tls.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QThread>
#include <filesystem>

namespace fs = std::filesystem;
using namespace quillor;

namespace {

class TrustOfferTest : public test::TQtAppTest {
protected:
    void SetUp() override
    {
        if (!ProgramOnPath("certutil")) {
            GTEST_SKIP() << "certutil is missing (Debian package libnss3-tools)";
        }
        m_root = fs::temp_directory_path()
            / ("quillor-offer-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root / "home");
    }
    void TearDown() override
    {
        if (!m_root.empty()) {
            fs::remove_all(m_root);
        }
    }
    fs::path NewCa(const std::string& name)
    {
        EXPECT_TRUE(platform::CreateLoopbackTlsFiles(m_root / name));
        return m_root / name / platform::kLoopbackChainFile;
    }
    fs::path State() const { return m_root / "state" / "trust-offered"; }

    fs::path m_root;
};

} // namespace

TEST_F(TrustOfferTest, DueOncePerLoopbackCa)
{
    const fs::path first = NewCa("first");
    EXPECT_TRUE(TrustOfferDue(first, State()));
    RememberTrustOffer(first, State());
    EXPECT_FALSE(TrustOfferDue(first, State()));
    EXPECT_TRUE(TrustOfferDue(NewCa("second"), State())); // the files were made again

    // Never for a CA that could vouch for other sites, nor for one that is not there.
    const fs::path wide = m_root / "wide.pem";
    const auto made = RunProgram(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-days", "2", "-subj", "/CN=wide", "-keyout", (m_root / "wide.key").string(),
            "-out", wide.string(), "-addext", "basicConstraints=critical,CA:TRUE"});
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
    EXPECT_FALSE(TrustOfferDue(wide, State()));
    EXPECT_FALSE(TrustOfferDue(m_root / "missing.cer", State()));
}

TEST_F(TrustOfferTest, NoIsRememberedAndChangesNothing)
{
    const fs::path ca = NewCa("tls");
    TTrustOffer offer(State(), m_root / "home");
    offer.OfferIfDue(ca, 7756);
    QMessageBox* box = offer.QuestionBox();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(box->text().contains("https://127.0.0.1:7756"));
    box->button(QMessageBox::No)->click();
    QApplication::processEvents();
    EXPECT_FALSE(fs::exists(m_root / "home" / ".pki"));

    TTrustOffer again(State(), m_root / "home");
    again.OfferIfDue(ca, 7756);
    EXPECT_EQ(again.QuestionBox(), nullptr);
}

TEST_F(TrustOfferTest, YesTrustsInTheBackgroundAndShowsWhatChanged)
{
    const fs::path ca = NewCa("tls");
    TTrustOffer offer(State(), m_root / "home");
    bool shown = false;
    offer.OnResultShown = [&] { shown = true; };
    offer.OfferIfDue(ca, 7756);
    ASSERT_NE(offer.QuestionBox(), nullptr);
    offer.QuestionBox()->button(QMessageBox::Yes)->click();
    QElapsedTimer waited;
    waited.start();
    while (!shown && waited.elapsed() < 120000) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    ASSERT_TRUE(shown);
    ASSERT_NE(offer.ResultBox(), nullptr);
    EXPECT_EQ(offer.ResultBox()->icon(), QMessageBox::Information);
    EXPECT_EQ(
        offer.ResultBox()->text().toStdString(), "Chromium и Chrome: добавлен в доверенные\n");
    EXPECT_TRUE(platform::NssDatabaseExists(m_root / "home" / ".pki" / "nssdb"));
    EXPECT_FALSE(TrustOfferDue(ca, State()));
}
