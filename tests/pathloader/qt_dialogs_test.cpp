#include "gui/pathloader/pathloader_dialogs.h"

#include "pathloader/qt_test_app.h"
#include "pathloader/sim_fixture.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextFragment>
#include <QTimer>
#include <gtest/gtest.h>

using namespace quillor;
using namespace quillor::test;

namespace {

class ConnectionDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        testApp();
        TPathLoaderConnectionArgs args;
        args.Caption = "Zarvel";
        args.PathLoaderURL = "http://first/scripts/PathLoaderSrv.dll\r\nhttp://second/scripts/"
                             "PathLoaderSrv.dll\r\n";
        args.ConnectionDelay = 0;
        args.AllowSetProxy = true;
        args.SoftwareID = "{SW}";
        args.MenuID = "M1";
        args.SupportMail = "help@zarvel.test";
        form = std::make_unique<TfmPathLoaderConnection>(
            args, "", "user", "pw", "sys:8080", "sys:8080", bcChrome);
        form->AttemptStarter
            = [this](const TPathLoaderConnectionModel::Attempt& a) { attempts.push_back(a); };
        form->OpenLink = [this](const std::string& url) { opened.push_back(url); };
        form->show();
    }
    // Runs the delay timer and returns the attempt it started.
    TPathLoaderConnectionModel::Attempt firstAttempt()
    {
        form->StartDelay();
        EXPECT_TRUE(processUntil([this] { return !attempts.empty(); }));
        return attempts.back();
    }
    std::string tips() const { return form->redtTips->toPlainText().toStdString(); }

    std::unique_ptr<TfmPathLoaderConnection> form;
    std::vector<TPathLoaderConnectionModel::Attempt> attempts;
    std::vector<std::string> opened;
};

TEST_F(ConnectionDialog, StatesButtonsAndHeights)
{
    EXPECT_EQ(form->height(), 113);
    EXPECT_EQ(form->width(), 420);
    EXPECT_EQ(form->lblStatus->text().toStdString(), "Идет соединение с Zarvel");
    EXPECT_TRUE(form->btnAbort->isVisible());
    EXPECT_FALSE(form->btnRetry->isVisible());
    EXPECT_FALSE(form->pnlProxy->isVisible());
    EXPECT_EQ(form->edtServer->text().toStdString(), "sys:8080");

    const auto first = firstAttempt();
    EXPECT_EQ(first.input.Proxy, ""); // the system proxy is left to the transport
    form->btnAbort->click();
    EXPECT_EQ(form->lblStatus->text().toStdString(), "Соединение прервано пользователем");
    EXPECT_EQ(form->height(), 113 + 127);
    EXPECT_TRUE(form->pnlProxy->isVisible());
    EXPECT_TRUE(form->edtServer->isEnabled());
    EXPECT_TRUE(form->imgAborted->isVisible());

    form->AttemptFailed(first.id, "late failure", 503); // abandoned: dropped
    EXPECT_EQ(form->lblStatus->text().toStdString(), "Соединение прервано пользователем");

    form->edtServer->setText("proxy.lan:3128");
    form->btnRetry->click();
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[1].input.Proxy, "proxy.lan:3128");
    EXPECT_EQ(form->height(), 113);
    EXPECT_TRUE(form->btnAbort->isVisible());

    form->AttemptFailed(attempts[1].id, "Ресурс не найден", 404);
    EXPECT_EQ(form->height(), 113 + 228 + 127);
    EXPECT_TRUE(form->pnlTips->isVisible());
    EXPECT_TRUE(form->imgError->isVisible());
    EXPECT_EQ(form->lblStatus->text().toStdString(), "Ошибка соединения");

    form->btnRetry->click();
    ASSERT_EQ(attempts.size(), 3u);
    form->AttemptAnswered(attempts[2].id, "A", "a1\ta2");
    EXPECT_EQ(form->result(), QDialog::Accepted);
    std::string proxy, user, pass, menu, paths, error;
    EXPECT_TRUE(form->Finish(form->result(), proxy, user, pass, menu, paths, error));
    EXPECT_EQ(proxy, "proxy.lan:3128");
    EXPECT_EQ(user, "user");
    EXPECT_EQ(menu, "A");
}

TEST_F(ConnectionDialog, AdviceByErrorCode)
{
    const std::string mailAdvice
        = "* Свяжитесь со службой технической поддержки. (mailto:help@zarvel.test)";
    const std::vector<std::tuple<int, std::string, std::string, std::string, bool>> cases {
        {-1, "Меню не найдено", "Меню не найдено", mailAdvice, false},
        {404, "Ресурс не найден", "(404) Ресурс не найден", mailAdvice, true},
        {407, "Необходима авторизация прокси", "(407) Необходима авторизация прокси",
            "* Проверьте настройки прокси-сервера", true},
        {503, "Сервис недоступен", "(503) Сервис недоступен",
            "* Повторите попытку через несколько минут", true},
        {12029, "Невозможно установить соединение с сервером",
            "(12029) Невозможно установить соединение с сервером",
            "* Проверьте из браузера доступность адреса http://first/scripts/PathLoaderSrv.dll",
            true},
    };
    auto attempt = firstAttempt();
    for (const auto& [code, message, shown, advice, proxyEnabled] : cases) {
        form->AttemptFailed(attempt.id, message, code);
        const std::string text = tips();
        EXPECT_TRUE(text.starts_with("Ошибка:\n" + shown + "\n")) << text;
        EXPECT_NE(text.find("Рекомендации по устранению:\n"), std::string::npos) << code;
        EXPECT_NE(text.find(advice), std::string::npos) << code << ": " << text;
        EXPECT_EQ(form->edtServer->isEnabled(), proxyEnabled) << code;
        EXPECT_EQ(form->lblStatus->text().toStdString(),
            code == -1 ? "Ошибка обработки запроса на подключение" : "Ошибка соединения");
        // "Ошибка:" is bold, the message is not.
        const QTextBlock first = form->redtTips->document()->firstBlock();
        EXPECT_TRUE(first.begin().fragment().charFormat().font().bold()) << code;
        EXPECT_FALSE(first.next().begin().fragment().charFormat().font().bold()) << code;
        form->btnRetry->click();
        attempt = attempts.back();
    }
    // The links in the advice are real links.
    EXPECT_NE(
        form->redtTips->toHtml().indexOf("href=\"http://first/scripts/PathLoaderSrv.dll\""), -1);
}

TEST_F(ConnectionDialog, MailtoLinkOpensTheSupportReport)
{
    const auto attempt = firstAttempt();
    form->AttemptFailed(attempt.id, "Ресурс не найден", 404);
    EXPECT_NE(form->redtTips->toHtml().indexOf("href=\"mailto:help@zarvel.test\""), -1);
    form->redtTips->OnURLClick("mailto:help@zarvel.test");
    ASSERT_EQ(opened.size(), 1u);
    const std::string& link = opened[0];
    EXPECT_TRUE(link.starts_with(
        "mailto:help@zarvel.test?subject=PathLoader%20Error&Body=Error%20message:%20(404)%20"
        "Ресурс%20не%20найден%0D%0ATime%20=%20"))
        << link;
    EXPECT_NE(link.find("%0D%0ATitle%20=%20Zarvel%0D%0AID%20=%20{SW}%20:%20M1%0D%0A"
                        "URL[0]%20=%20http://first/scripts/PathLoaderSrv.dll%0D%0A"
                        "URL[1]%20=%20http://second/scripts/PathLoaderSrv.dll%0D%0A"),
        std::string::npos)
        << link;
    EXPECT_EQ(link.find(' '), std::string::npos);
    form->redtTips->OnURLClick("http://first/scripts/PathLoaderSrv.dll");
    EXPECT_EQ(opened.back(), "http://first/scripts/PathLoaderSrv.dll");
}

TEST_F(ConnectionDialog, CloseAbandonsTheAttempt)
{
    const auto attempt = firstAttempt();
    form->close();
    form->AttemptAnswered(attempt.id, "A", "a");
    std::string proxy, user, pass, menu, paths, error;
    EXPECT_FALSE(form->Finish(QDialog::Rejected, proxy, user, pass, menu, paths, error));
    EXPECT_EQ(error, "");
}

TEST(ChoiceDialog, OneButtonPerConnectionAndGrowth)
{
    testApp();
    TfmPathLoaderMenu form("Zarvel", {"A", "B", "C", "D", "E"});
    EXPECT_EQ(form.height(), 141 + 120);
    EXPECT_EQ(form.width(), 330);
    ASSERT_EQ(form.buttons.size(), 5u);
    EXPECT_EQ(form.buttons[4]->geometry(), QRect(16, 24 + 160, 265, 25));
    EXPECT_EQ(form.buttons[2]->text().toStdString(), "C");
    EXPECT_EQ(form.grpMenu->title().toStdString(), "Выберите подключение:");

    TQtPathLoaderDialogs dialogs;
    QTimer::singleShot(0, [] {
        auto* menu = qobject_cast<TfmPathLoaderMenu*>(QApplication::activeModalWidget());
        if (menu != nullptr) {
            menu->buttons[1]->click();
        }
    });
    EXPECT_EQ(dialogs.ShowPathLoaderMenu("Zarvel", "A\r\nB\r\nC\r\n"), 1);
    QTimer::singleShot(0, [] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            w->close();
        }
    });
    EXPECT_EQ(dialogs.ShowPathLoaderMenu("Zarvel", "A\r\nB\r\n"), -1);
}

TEST(ConnectionDialogLive, AttemptOnItsWorkerThreadAgainstTheSimulator)
{
    testApp();
    UpdateSim sim(nlohmann::json {{"pathloader", {{"menu", "Основное"}, {"paths", "b1\tb2"}}},
        {"endpoints", {{"bad", {{"mode", "http:503"}}}}}});
    TQtPathLoaderDialogs dialogs;
    TPathLoaderConnectionArgs args;
    args.PathLoaderURL = JoinLines({sim.endpoint()});
    args.ConnectionDelay = 0;
    args.SoftwareID = "{SW}";
    std::string proxy, user, pass, menu, paths, error;
    EXPECT_TRUE(dialogs.ShowPathLoaderConnection(args, proxy, user, pass, menu, paths, error));
    EXPECT_EQ(menu, "Основное");
    EXPECT_EQ(paths, "b1\tb2");

    // A failure leaves the dialog in the error state; closing it returns the error text.
    args.PathLoaderURL = JoinLines({sim.endpoint("bad")});
    std::function<void()> closeWhenFailed = [&closeWhenFailed] {
        auto* form = qobject_cast<TfmPathLoaderConnection*>(QApplication::activeModalWidget());
        if (form != nullptr && form->Model().ShowMode() == 2) {
            form->close();
        } else {
            QTimer::singleShot(20, closeWhenFailed);
        }
    };
    QTimer::singleShot(0, closeWhenFailed);
    EXPECT_FALSE(dialogs.ShowPathLoaderConnection(args, proxy, user, pass, menu, paths, error));
    EXPECT_EQ(error, "(503) Сервис недоступен");
}

} // namespace
