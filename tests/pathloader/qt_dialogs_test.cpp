#include "gui/pathloader/pathloader_dialogs.h"

#include "pathloader/qt_test_app.h"
#include "support/update_sim.h"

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
        TestApp();
        TPathLoaderConnectionArgs args;
        args.Caption = "Zarvel";
        args.PathLoaderURL = "http://first/scripts/PathLoaderSrv.dll\r\nhttp://second/scripts/"
                             "PathLoaderSrv.dll\r\n";
        args.ConnectionDelay = 0;
        args.AllowSetProxy = true;
        args.SoftwareID = "{SW}";
        args.MenuID = "M1";
        args.SupportMail = "help@zarvel.test";
        m_form = std::make_unique<TfmPathLoaderConnection>(
            args, "", "user", "pw", "sys:8080", "sys:8080", bcChrome);
        m_form->AttemptStarter
            = [this](const TPathLoaderConnectionModel::TAttempt& a) { m_attempts.push_back(a); };
        m_form->OpenLink = [this](const std::string& url) { m_opened.push_back(url); };
        m_form->show();
    }
    // Runs the delay timer and returns the attempt it started.
    TPathLoaderConnectionModel::TAttempt FirstAttempt()
    {
        m_form->StartDelay();
        EXPECT_TRUE(ProcessUntil([this] { return !m_attempts.empty(); }));
        return m_attempts.back();
    }
    std::string Tips() const { return m_form->redtTips->toPlainText().toStdString(); }

    std::unique_ptr<TfmPathLoaderConnection> m_form;
    std::vector<TPathLoaderConnectionModel::TAttempt> m_attempts;
    std::vector<std::string> m_opened;
};

TEST_F(ConnectionDialog, StatesButtonsAndHeights)
{
    EXPECT_EQ(m_form->height(), 113);
    EXPECT_EQ(m_form->width(), 420);
    EXPECT_EQ(m_form->LblStatus->text().toStdString(), "Идет соединение с Zarvel");
    EXPECT_TRUE(m_form->BtnAbort->isVisible());
    EXPECT_FALSE(m_form->BtnRetry->isVisible());
    EXPECT_FALSE(m_form->PnlProxy->isVisible());
    EXPECT_EQ(m_form->EdtServer->text().toStdString(), "sys:8080");

    const auto first = FirstAttempt();
    EXPECT_EQ(first.Input.Proxy, ""); // the system proxy is left to the transport
    m_form->BtnAbort->click();
    EXPECT_EQ(m_form->LblStatus->text().toStdString(), "Соединение прервано пользователем");
    EXPECT_EQ(m_form->height(), 113 + 127);
    EXPECT_TRUE(m_form->PnlProxy->isVisible());
    EXPECT_TRUE(m_form->EdtServer->isEnabled());
    EXPECT_TRUE(m_form->ImgAborted->isVisible());

    m_form->AttemptFailed(first.Id, "late failure", 503); // abandoned: dropped
    EXPECT_EQ(m_form->LblStatus->text().toStdString(), "Соединение прервано пользователем");

    m_form->EdtServer->setText("proxy.lan:3128");
    m_form->BtnRetry->click();
    ASSERT_EQ(m_attempts.size(), 2u);
    EXPECT_EQ(m_attempts[1].Input.Proxy, "proxy.lan:3128");
    EXPECT_EQ(m_form->height(), 113);
    EXPECT_TRUE(m_form->BtnAbort->isVisible());

    m_form->AttemptFailed(m_attempts[1].Id, "Ресурс не найден", 404);
    EXPECT_EQ(m_form->height(), 113 + 228 + 127);
    EXPECT_TRUE(m_form->pnlTips->isVisible());
    EXPECT_TRUE(m_form->ImgError->isVisible());
    EXPECT_EQ(m_form->LblStatus->text().toStdString(), "Ошибка соединения");

    m_form->BtnRetry->click();
    ASSERT_EQ(m_attempts.size(), 3u);
    m_form->AttemptAnswered(m_attempts[2].Id, "A", "a1\ta2");
    EXPECT_EQ(m_form->result(), QDialog::Accepted);
    std::string proxy, user, pass, menu, paths, error;
    EXPECT_TRUE(m_form->Finish(m_form->result(), proxy, user, pass, menu, paths, error));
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
    auto attempt = FirstAttempt();
    for (const auto& [code, message, shown, advice, proxyEnabled] : cases) {
        m_form->AttemptFailed(attempt.Id, message, code);
        const std::string text = Tips();
        EXPECT_TRUE(text.starts_with("Ошибка:\n" + shown + "\n")) << text;
        EXPECT_NE(text.find("Рекомендации по устранению:\n"), std::string::npos) << code;
        EXPECT_NE(text.find(advice), std::string::npos) << code << ": " << text;
        EXPECT_EQ(m_form->EdtServer->isEnabled(), proxyEnabled) << code;
        EXPECT_EQ(m_form->LblStatus->text().toStdString(),
            code == -1 ? "Ошибка обработки запроса на подключение" : "Ошибка соединения");
        // "Ошибка:" is bold, the message is not.
        const QTextBlock first = m_form->redtTips->document()->firstBlock();
        EXPECT_TRUE(first.begin().fragment().charFormat().font().bold()) << code;
        EXPECT_FALSE(first.next().begin().fragment().charFormat().font().bold()) << code;
        m_form->BtnRetry->click();
        attempt = m_attempts.back();
    }
    // The links in the advice are real links.
    EXPECT_NE(
        m_form->redtTips->toHtml().indexOf("href=\"http://first/scripts/PathLoaderSrv.dll\""), -1);
}

TEST_F(ConnectionDialog, MailtoLinkOpensTheSupportReport)
{
    const auto attempt = FirstAttempt();
    m_form->AttemptFailed(attempt.Id, "Ресурс не найден", 404);
    EXPECT_NE(m_form->redtTips->toHtml().indexOf("href=\"mailto:help@zarvel.test\""), -1);
    m_form->redtTips->OnURLClick("mailto:help@zarvel.test");
    ASSERT_EQ(m_opened.size(), 1u);
    const std::string& link = m_opened[0];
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
    m_form->redtTips->OnURLClick("http://first/scripts/PathLoaderSrv.dll");
    EXPECT_EQ(m_opened.back(), "http://first/scripts/PathLoaderSrv.dll");
}

TEST_F(ConnectionDialog, CloseAbandonsTheAttempt)
{
    const auto attempt = FirstAttempt();
    m_form->close();
    m_form->AttemptAnswered(attempt.Id, "A", "a");
    std::string proxy, user, pass, menu, paths, error;
    EXPECT_FALSE(m_form->Finish(QDialog::Rejected, proxy, user, pass, menu, paths, error));
    EXPECT_EQ(error, "");
}

TEST(ChoiceDialog, OneButtonPerConnectionAndGrowth)
{
    TestApp();
    TfmPathLoaderMenu form("Zarvel", {"A", "B", "C", "D", "E"});
    EXPECT_EQ(form.height(), 141 + 120);
    EXPECT_EQ(form.width(), 330);
    ASSERT_EQ(form.Buttons.size(), 5u);
    EXPECT_EQ(form.Buttons[4]->geometry(), QRect(16, 24 + 160, 265, 25));
    EXPECT_EQ(form.Buttons[2]->text().toStdString(), "C");
    EXPECT_EQ(form.GrpMenu->title().toStdString(), "Выберите подключение:");

    TQtPathLoaderDialogs dialogs;
    QTimer::singleShot(0, [] {
        auto* menu = qobject_cast<TfmPathLoaderMenu*>(QApplication::activeModalWidget());
        if (menu != nullptr) {
            menu->Buttons[1]->click();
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
    TestApp();
    TUpdateSim sim(nlohmann::json {{"pathloader", {{"menu", "Основное"}, {"paths", "b1\tb2"}}},
        {"endpoints", {{"bad", {{"mode", "http:503"}}}}}});
    TQtPathLoaderDialogs dialogs;
    TPathLoaderConnectionArgs args;
    args.PathLoaderURL = JoinLines({sim.Endpoint()});
    args.ConnectionDelay = 0;
    args.SoftwareID = "{SW}";
    std::string proxy, user, pass, menu, paths, error;
    EXPECT_TRUE(dialogs.ShowPathLoaderConnection(args, proxy, user, pass, menu, paths, error));
    EXPECT_EQ(menu, "Основное");
    EXPECT_EQ(paths, "b1\tb2");

    // A failure leaves the dialog in the error state; closing it returns the error text.
    args.PathLoaderURL = JoinLines({sim.Endpoint("bad")});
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
