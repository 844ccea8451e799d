/*
 * Drives the connection dialog's model without a window. MakeModel fills the model from fixed
 * arguments; a test then begins an attempt, reports a failure or an answer under that attempt's
 * Id, and reads back the texts, heights, advice and proxy fields the dialog would show. A report
 * counts while its attempt is the current one: after Abort or Abandon the same Id is refused.
 * Finish comes last and hands the outcome and the proxy settings back through its reference
 * arguments.
 */
#include "pathloader/connection_model.h"

#include <gtest/gtest.h>

using namespace quillor;

namespace {

// The endpoint text holds two lines, so tests can tell whether a message uses the first address or
// lists both.
TPathLoaderConnectionModel MakeModel(
    bool allowSetProxy = true, const std::string& menuId = "M1", int delay = 0)
{
    TPathLoaderConnectionArgs args;
    args.Caption = "Zarvel";
    args.PathLoaderURL
        = "http://first/scripts/PathLoaderSrv.dll\r\nhttp://second/scripts/PathLoaderSrv.dll\r\n";
    args.ConnectionDelay = delay;
    args.AllowSetProxy = allowSetProxy;
    args.SoftwareID = "{SW}";
    args.MenuID = menuId;
    args.SupportMail = "help@zarvel.test";
    TPathLoaderConnectionModel model;
    // The stored proxy is empty, so the field falls back to "sys:8080"; "ff:3128" is Firefox's
    // proxy, and the last argument makes Firefox the default browser.
    model.Init(args, "", "user", "pw", "sys:8080", "ff:3128", bcFirefox);
    return model;
}

// Ends every line with a line feed, so an empty advice line shows up as two line feeds in a row.
std::string AdviceText(const TPathLoaderConnectionModel& model)
{
    std::string text;
    for (const auto& line : model.Advice()) {
        text += line.Text + "\n";
    }
    return text;
}

TEST(ConnectionModel, StatesTextsAndHeights)
{
    auto model = MakeModel();
    EXPECT_EQ(model.ShowMode(), 0);
    EXPECT_EQ(model.StatusMessage(), "Идет соединение с Zarvel");
    EXPECT_EQ(model.ClientHeight(), 113);
    EXPECT_TRUE(model.AbortButtonVisible());
    EXPECT_FALSE(model.RetryButtonVisible());
    EXPECT_FALSE(model.ProxyVisible());
    EXPECT_EQ(model.ServerText, "sys:8080"); // empty proxy: the system proxy is shown

    model.BeginAttempt();
    model.Abort();
    EXPECT_EQ(model.StatusMessage(), "Соединение прервано пользователем");
    EXPECT_FALSE(model.InProcess());
    EXPECT_TRUE(model.RetryButtonVisible());
    EXPECT_TRUE(model.ProxyEnabled());
    // The proxy part adds 127 to the bare height of 113, giving 240.
    EXPECT_EQ(model.ClientHeight(), 113 + 127);

    const auto attempt = model.BeginAttempt();
    // Back to mode 0 first, so that the mode 2 seen below comes from OnFailure.
    model.SetShowMode(0);
    ASSERT_TRUE(model.OnFailure(attempt.Id, "Сервис недоступен", 503));
    EXPECT_EQ(model.ShowMode(), 2);
    EXPECT_EQ(model.StatusMessage(), "Ошибка соединения");
    EXPECT_EQ(model.ErrorMessage(), "(503) Сервис недоступен");
    // Mode 2 shows the advice (228) and the proxy part (127) together: 113 + 228 + 127 = 468.
    EXPECT_EQ(model.ClientHeight(), 113 + 228 + 127);

    // When the proxy may not be set, mode 1 has nothing to unfold and the height stays 113.
    auto closed = MakeModel(false);
    closed.SetShowMode(1);
    EXPECT_FALSE(closed.ProxyVisible());
    EXPECT_EQ(closed.ClientHeight(), 113);
}

TEST(ConnectionModel, AdviceByErrorCode)
{
    struct TCase {
        int Code;
        std::string message;
        std::string ErrorText;
        std::string Status;
        std::string Advice;
        bool ProxyEnabled;
    };
    const std::string mail
        = "* Свяжитесь со службой технической поддержки. (mailto:help@zarvel.test)";
    // Code -1 stands apart: the error text has no "(code)" prefix, the status speaks of processing
    // the request, and the proxy fields stay disabled. The 12029 advice quotes just the first of
    // the two configured addresses.
    const std::vector<TCase> cases {
        {-1, "Нет меню", "Нет меню", "Ошибка обработки запроса на подключение", mail, false},
        {404, "Ресурс не найден", "(404) Ресурс не найден", "Ошибка соединения", mail, true},
        {407, "Необходима авторизация прокси", "(407) Необходима авторизация прокси",
            "Ошибка соединения", "* Проверьте настройки прокси-сервера", true},
        {503, "Сервис недоступен", "(503) Сервис недоступен", "Ошибка соединения",
            "* Повторите попытку через несколько минут", true},
        {12029, "Невозможно установить соединение с сервером",
            "(12029) Невозможно установить соединение с сервером", "Ошибка соединения",
            "* Проверьте Ваше соединение с Интернет\n"
            "* Если соединение с Интернет осуществляется через прокси-сервер, проверьте настройки "
            "прокси-сервера "
            "(обратитесь к Вашему техническому специалисту)\n"
            "* Проверьте из браузера доступность адреса http://first/scripts/PathLoaderSrv.dll\n"
            "* Если у Вас включен файрвол(брандмауэр) или установлен антивирус, проверьте, не "
            "блокируют ли они "
            "соединение данного приложения с адресом http://first/scripts/PathLoaderSrv.dll "
            "(обратитесь к Вашему "
            "техническому специалисту)",
            true},
    };
    for (const TCase& c : cases) {
        auto model = MakeModel();
        const auto attempt = model.BeginAttempt();
        ASSERT_TRUE(model.OnFailure(attempt.Id, c.message, c.Code));
        EXPECT_EQ(model.ErrorMessage(), c.ErrorText) << c.Code;
        EXPECT_EQ(model.StatusMessage(), c.Status) << c.Code;
        EXPECT_EQ(model.ProxyEnabled(), c.ProxyEnabled) << c.Code;
        // Advice lines in order: 0 the error heading, 1 the error text, 2 empty, 3 the
        // recommendations heading, then the recommendations from index 4.
        EXPECT_EQ(AdviceText(model),
            "Ошибка:\n" + c.ErrorText + "\n\nРекомендации по устранению:\n" + c.Advice + "\n")
            << c.Code;
        // BoldChars counts characters, not UTF-8 bytes: the heading "Ошибка:" has 7 characters but
        // takes 13 bytes.
        EXPECT_EQ(model.Advice()[0].BoldChars, 7);
        EXPECT_EQ(model.Advice()[3].BoldChars, 27);
    }
    // The same 404 without the right to set a proxy ends in the support line without the mail
    // address.
    auto noProxy = MakeModel(false);
    const auto attempt = noProxy.BeginAttempt();
    noProxy.OnFailure(attempt.Id, "x", 404);
    EXPECT_EQ(noProxy.Advice().back().Text, "* Свяжитесь со службой технической поддержки.");
}

// An answer may arrive after the user has given up, so the model must refuse it by Id and leave
// its state as it was.
TEST(ConnectionModel, StaleReportsAreDropped)
{
    auto model = MakeModel();
    const auto first = model.BeginAttempt();
    model.Abort();
    EXPECT_FALSE(model.OnFailure(first.Id, "late", 503));
    EXPECT_FALSE(model.OnAnswer(first.Id, "A", "a"));
    EXPECT_EQ(model.ShowMode(), 1);
    const auto second = model.BeginAttempt();
    model.SetShowMode(0);
    model.Abandon(); // the close button
    EXPECT_FALSE(model.OnAnswer(second.Id, "A", "a"));
    // The old text in error shows that Finish overwrites it even when there is no error to report.
    std::string proxy, user, pass, menu, paths, error = "old";
    EXPECT_FALSE(model.Finish(false, proxy, user, pass, menu, paths, error));
    EXPECT_EQ(error, "");
}

TEST(ConnectionModel, OutcomeAndProxyHandedBack)
{
    auto model = MakeModel();
    auto attempt = model.BeginAttempt();
    EXPECT_EQ(attempt.Input.Proxy, ""); // the field shows the system proxy
    EXPECT_EQ(attempt.Input.ProxyUserName, "user");
    EXPECT_EQ(attempt.Input.SoftwareID, "{SW}");
    EXPECT_EQ(attempt.Input.PathLoaderURL,
        "http://first/scripts/PathLoaderSrv.dll\r\nhttp://second/scripts/PathLoaderSrv.dll\r\n");
    ASSERT_TRUE(model.OnAnswer(attempt.Id, "A", "a1\ta2"));
    // Proxy starts as "x", so the empty value below proves that Finish wrote it: the system proxy
    // shown in the field is not handed back as the user's setting.
    std::string proxy = "x", user, pass, menu, paths, error;
    ASSERT_TRUE(model.Finish(true, proxy, user, pass, menu, paths, error));
    EXPECT_EQ(proxy, "");
    EXPECT_EQ(menu, "A");
    EXPECT_EQ(paths, "a1\ta2");

    auto failed = MakeModel();
    attempt = failed.BeginAttempt();
    failed.OnFailure(attempt.Id, "Ресурс не найден", 404);
    // Importing puts the browser's proxy into the field, and from then on it counts as set: the
    // next attempt carries "ff:3128" where the first carried an empty proxy.
    failed.ImportProxy(bcFirefox);
    EXPECT_EQ(failed.ServerText, "ff:3128");
    attempt = failed.BeginAttempt();
    EXPECT_EQ(attempt.Input.Proxy, "ff:3128");
    failed.OnFailure(attempt.Id, "Ресурс не найден", 404);
    EXPECT_FALSE(failed.Finish(false, proxy, user, pass, menu, paths, error));
    EXPECT_EQ(error, "(404) Ресурс не найден");
}

TEST(ConnectionModel, ImportMenuAndTimer)
{
    auto model = MakeModel();
    // All five entries are returned even when hidden, so callers must look at Visible and not at
    // the list's size.
    const auto items = model.ProxyImportItems();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].Tag, bcFirefox);
    EXPECT_TRUE(items[0].Visible);
    EXPECT_EQ(items[0].Caption, "ff:3128");
    EXPECT_FALSE(items[1].Visible); // Opera is not the default browser
    EXPECT_EQ(items[4].Tag, bcInternetExplorer);
    EXPECT_TRUE(items[4].Visible);
    EXPECT_EQ(items[4].Caption, "sys:8080");

    // The delay is in seconds: 3 becomes 3000 ms, and 0 becomes 100 ms. When the proxy may not be
    // set the delay is ignored, so 3 also gives 100.
    EXPECT_EQ(MakeModel(true, "M", 0).TimerIntervalMs(), 100);
    EXPECT_EQ(MakeModel(true, "M", 3).TimerIntervalMs(), 3000);
    EXPECT_EQ(MakeModel(false, "M", 3).TimerIntervalMs(), 100);
}

TEST(ConnectionModel, MailtoReport)
{
    for (const std::string& menuId : {std::string("M1"), std::string()}) {
        auto model = MakeModel(true, menuId);
        const auto attempt = model.BeginAttempt();
        model.OnFailure(attempt.Id, "Ресурс не найден", 404);
        const std::string link
            = model.LinkToOpen("mailto:help@zarvel.test", "16.12.2026 9:05:01", "quillor");
        const std::string id = menuId.empty() ? "{SW}" : "{SW}%20:%20M1";
        // Blanks become %20 and line ends %0D%0A, while Cyrillic letters, colons and brackets stay
        // as they are. Without a menu id, the ID line drops the " : " separator too.
        EXPECT_EQ(link,
            "mailto:help@zarvel.test?subject=PathLoader%20Error&Body=Error%20message:%20(404)%"
            "20Ресурс%20не%20найден%0D%0A"
            "Time%20=%2016.12.2026%209:05:01%0D%0AApplication%20=%20quillor%0D%0ATitle%20=%"
            "20Zarvel%0D%0A"
            "ID%20=%20"
                + id
                + "%0D%0AURL[0]%20=%20http://first/scripts/PathLoaderSrv.dll%0D%0A"
                  "URL[1]%20=%20http://second/scripts/PathLoaderSrv.dll%0D%0A");
    }
    EXPECT_EQ(MakeModel().LinkToOpen("http://first/x", "t", "a"), "http://first/x");
    // The scheme is matched in any letter case and kept as given; 18 characters cover "MAILTO:x"
    // (8) and "?subject=P" (10).
    EXPECT_EQ(MakeModel().LinkToOpen("MAILTO:x", "t", "a").substr(0, 18), "MAILTO:x?subject=P");
}

// The top moves by half the change in height: (468 - 113) / 2 = 177 in whole numbers. From 100
// that would be -77, so it is held at the area's top, 40; from 800 the bottom would reach 623 +
// 468 = 1091, so the top is pulled up to 1000 - 468 = 532.
TEST(ConnectionModel, CentredTopKeptInWorkArea)
{
    EXPECT_EQ(TPathLoaderConnectionModel::CentredTop(300, 113, 468, 0, 1000), 300 - 177);
    EXPECT_EQ(TPathLoaderConnectionModel::CentredTop(100, 113, 468, 40, 1000), 40);
    EXPECT_EQ(TPathLoaderConnectionModel::CentredTop(800, 113, 468, 0, 1000), 1000 - 468);
    EXPECT_EQ(TPathLoaderConnectionModel::CentredTop(300, 468, 113, 0, 1000), 300 + 177);
}

// Two captions fit the base height of 141, and each further one adds 40: five captions need 3 * 40
// = 120 more. Button 3 likewise stands three steps of 40 below the first top of 24.
TEST(ChoiceGeometry, GrowsForMoreThanTwoCaptions)
{
    EXPECT_EQ(TChoiceGeometry::ClientHeight(2), 141);
    EXPECT_EQ(TChoiceGeometry::ClientHeight(5), 141 + 120);
    EXPECT_EQ(TChoiceGeometry::ButtonTopFor(3), 24 + 120);
}

} // namespace
