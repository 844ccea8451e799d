#include "gui/update/update_dialogs.h"

#include "pathloader/qt_test_app.h"
#include "support/update_sim.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTimer>
#include <gtest/gtest.h>

using namespace quillor;
using namespace quillor::test;

namespace {

TEST(UpdateSplash, LooksAsDesignedAndReturnsTheServiceAnswer)
{
    TestApp();
    TUpdateSim sim(nlohmann::json {
        {"update", {{"CheckVersionNew", {{"iErrCode", 2}, {"strErrMsg", "3.3.0.0"}}}}}});
    TFormSplashUpdrax splash({"{SW}", "1.0", sim.Base(), "", "", ""});
    EXPECT_EQ(splash.size(), QSize(413, 98));
    EXPECT_EQ(splash.LblWait->text().toStdString(), "Ожидайте, идет проверка обновлений...");
    EXPECT_TRUE(splash.windowFlags().testFlag(Qt::FramelessWindowHint));

    auto result = ShowUpdateSplashQt({"{SW}", "1.0", sim.Base(), "", "", ""});
    EXPECT_EQ(result.ErrCode, 2);
    EXPECT_EQ(result.ErrMsg, "3.3.0.0");

    sim.Configure({{"update", {{"CheckVersionNew", {{"mode", "http:502"}}}}}});
    result = ShowUpdateSplashQt({"{SW}", "1.0", sim.Base(), "", "", ""});
    EXPECT_EQ(result.ErrCode, 1);
    EXPECT_EQ(result.ErrMsg, "Некорректный шлюз");

    sim.Configure({{"update",
        {{"CheckVersionNew", {{"iErrCode", 1}, {"strErrMsg", "Сервис на обслуживании"}}}}}});
    result = TQtUpdateUI().ShowUpdateSplash({"{SW}", "1.0", sim.Base(), "", "", ""});
    EXPECT_EQ(result.ErrCode, 1);
    EXPECT_EQ(result.ErrMsg, "Сервис на обслуживании");
}

TEST(UpdateSplash, ClosedBeforeTheReportCountsAsCurrent)
{
    TestApp();
    TFormSplashUpdrax splash({"{SW}", "1.0", "http://unused", "", "", ""});
    std::function<void(const std::string&, int)> lateReport;
    splash.ThreadStarter = [&](TFormSplashUpdrax& s) {
        lateReport = [&s](const std::string& msg, int code) { s.SendDataToForm(msg, code); };
        s.close();
    };
    splash.exec();
    ASSERT_TRUE(lateReport);
    lateReport("3.3", 2); // arrives after the window closed: discarded
    EXPECT_EQ(splash.FErrCode, 0);
    EXPECT_EQ(splash.FErrMsg, "");
}

TEST(UpdateMessageBox, QuestionAnsweredByItsButtons)
{
    TestApp();
    TQtUpdateUI ui;
    for (const auto& [button, expected] :
        {std::pair {"Да", int(mrYes)}, std::pair {"Нет", int(mrNo)}}) {
        QTimer::singleShot(0, [label = QString(button)] {
            if (QWidget* box = QApplication::activeModalWidget()) {
                for (auto* b : box->findChildren<QAbstractButton*>()) {
                    if (b->text() == label) {
                        b->click();
                    }
                }
            }
        });
        EXPECT_EQ(ui.MessageBox("Версия программы устарела. Обновить программу?", "Quillor",
                      TMsgIcon::miQuestion, TMsgButtons::mbYesNo),
            expected);
    }
}

} // namespace
