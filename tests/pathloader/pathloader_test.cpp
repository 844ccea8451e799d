// The address loader's settings, rules and answers, on Linux and Windows; the attempts against
// the simulator and the proxy key file's modes in pathloader_linux_test.cpp.
#include "pathloader/pathloader.h"
#include "pathloader/settings_fixture.h"

#include "common/ini.h"

#include <gtest/gtest.h>

using namespace quillor;
using quillor::test::PathLoaderSettings;
using quillor::test::ReadText;
using quillor::test::WriteText;

namespace {

using TLines = std::vector<std::string>;

TEST(SplitDelimited, ReadsTheEndpointListAsTheSettingsFileHoldsIt)
{
    const std::vector<std::pair<std::string, TLines>> cases {
        {"", {}},
        {"http://a;http://b", {"http://a", "http://b"}},
        {"\"http://a;x\";http://b", {"http://a;x", "http://b"}},
        {"http://a;", {"http://a", ""}},
        {"http://a b", {"http://a", "b"}},
        {"  http://a ; http://b ", {"http://a", "http://b"}},
        {"\"say \"\"hi\"\"\";x", {"say \"hi\"", "x"}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(SplitDelimited(text), expected) << text;
    }
}

TEST(SplitLines, LineBreaksAsTheLoaderSplitsThem)
{
    EXPECT_EQ(SplitLines(""), TLines {});
    // The final line break closes the last line and does not open an empty one, so the list has
    // two entries.
    EXPECT_EQ(SplitLines("A\r\nB\r\n"), (TLines {"A", "B"}));
    EXPECT_EQ(SplitLines(LFToCRLF("A\nB")), (TLines {"A", "B"}));
    // A CR LF pair in the service's answer becomes CR CR LF: an extra empty line.
    EXPECT_EQ(SplitLines(LFToCRLF("A\r\nB")), (TLines {"A", "", "B"}));
}

TEST(TranslateHTTPError, TableAndEnglishPhrases)
{
    // Where the message is "x", the text comes from the code alone. The 12029 and 12031 rows take
    // English system messages, one with an address behind it and one in other letter case, and
    // still give the Russian text. 12002 has no translation, so its message is returned unchanged.
    const std::vector<std::tuple<int, std::string, std::string>> cases {
        {400, "x", "Плохой запрос"},
        {401, "x", "Не авторизован"},
        {403, "x", "Запрещено"},
        {404, "x", "Ресурс не найден"},
        {407, "x", "Необходима авторизация прокси"},
        {408, "x", "Время ожидания истекло"},
        {500, "x", "Внутренняя ошибка сервера"},
        {502, "x", "Плохой шлюз"},
        {503, "x", "Сервис недоступен"},
        {12029, "A connection with the server could not be established - URL:u",
            "Невозможно установить соединение с сервером"},
        {12031, "The Connection With The Server Was Reset", "Соединение с сервером было сброшено"},
        {12002, "The operation timed out", "The operation timed out"},
    };
    for (const auto& [code, message, expected] : cases) {
        EXPECT_EQ(TranslateHTTPError(code, message), expected) << code;
    }
}

// Dialogs that hand back a fixed answer and record what the loader showed.
class TScriptedDialogs : public IPathLoaderDialogs {
public:
    // The defaults let the connection succeed with an empty menu; a test sets just what its case
    // needs.
    bool ConnectionResult = true;
    std::string Menu, Paths, Error;
    // Index of the chosen caption, counted from 0; -1 stands for a dialog closed without a choice.
    int Choice = 0;
    int MenuShown = 0;
    std::string ShownCaptions;
    TPathLoaderConnectionArgs Args;

    // The three unnamed strings are the proxy, user and password. They are left untouched, so the
    // loader keeps its own values.
    bool ShowPathLoaderConnection(const TPathLoaderConnectionArgs& args, std::string&, std::string&,
        std::string&, std::string& menuList, std::string& pathList,
        std::string& AErrorMessage) override
    {
        // Kept as a copy, so a test can look at the arguments after Execute has returned.
        Args = args;
        menuList = Menu;
        pathList = Paths;
        AErrorMessage = Error;
        return ConnectionResult;
    }
    int ShowPathLoaderMenu(const std::string&, const std::string& captions) override
    {
        // Counted because a menu of one line must not open the choice dialog at all.
        ++MenuShown;
        ShownCaptions = captions;
        return Choice;
    }
};

TEST(PathLoaderExecute, MenuAndPathsRules)
{
    struct TCase {
        std::string name, Menu, Paths;
        int Choice;
        bool Ok;
        int MenuShown;
        std::string Caption;
        TLines PathLines;
    };
    // Menu line n belongs to paths line n, and a tab separates the paths within a line: choice 1
    // takes "q1\tq2". The one-line case sets Choice to 5, which no menu here could satisfy, so its
    // success proves that the choice was not consulted. In the fifth case there are two captions
    // but one paths line, so choice 1 finds nothing.
    const std::vector<TCase> cases {
        {"two lines, choose B", "A\nB", "p1\tp2\nq1\tq2", 1, true, 1, "B", {"q1", "q2"}},
        {"one line, no choice dialog", "Only", "u1\tu2", 5, true, 0, "Only", {"u1", "u2"}},
        {"choice dialog closed", "A\nB", "p1\nq1", -1, false, 1, "", {}},
        {"empty menu", "", "", 0, false, 0, "", {}},
        {"no paths line for the choice", "A\nB", "p1\tp2", 1, false, 1, "", {}},
        {"empty paths line", "A", "", 0, false, 0, "", {}},
    };
    for (const TCase& c : cases) {
        TScriptedDialogs dialogs;
        dialogs.Menu = c.Menu;
        dialogs.Paths = c.Paths;
        dialogs.Choice = c.Choice;
        TPathLoader loader;
        // The loader is handed a pointer, so the dialogs are declared first and outlive it.
        loader.SetDialogs(&dialogs);
        EXPECT_EQ(loader.Execute(), c.Ok) << c.name;
        EXPECT_EQ(dialogs.MenuShown, c.MenuShown) << c.name;
        EXPECT_EQ(loader.MenuCaption, c.Caption) << c.name;
        EXPECT_EQ(loader.Paths, c.PathLines) << c.name;
        // BasePath is the first of the chosen line's paths, and empty whenever Execute fails.
        EXPECT_EQ(loader.BasePath, c.PathLines.empty() ? "" : c.PathLines.front()) << c.name;
        if (c.name == "two lines, choose B") {
            // The service's bare line feeds reach the choice dialog as CR LF, with one after the
            // last caption too.
            EXPECT_EQ(dialogs.ShownCaptions, "A\r\nB\r\n");
        }
        // Closing the dialog or getting an empty menu makes Execute return false with no error
        // text, so callers must not treat an empty message as success.
        if (c.name == "choice dialog closed" || c.name == "empty menu") {
            EXPECT_EQ(loader.ErrorMessage, "") << c.name;
        }
        // Missing paths are a real failure, not the user's decision, and therefore come with a
        // message.
        if (c.name.starts_with("no paths") || c.name.starts_with("empty paths")) {
            EXPECT_FALSE(loader.ErrorMessage.empty()) << c.name;
        }
    }
}

TEST(PathLoaderExecute, FailedDialogGivesItsErrorAndClearsOldResults)
{
    TScriptedDialogs dialogs;
    dialogs.Menu = "A";
    dialogs.Paths = "a1\ta2";
    TPathLoader loader;
    loader.SetDialogs(&dialogs);
    // A successful run has to come first: it fills Paths and MenuCaption, and without it the
    // emptiness checked below would prove nothing.
    ASSERT_TRUE(loader.Execute());
    dialogs.ConnectionResult = false;
    dialogs.Error = "(404) Ресурс не найден";
    EXPECT_FALSE(loader.Execute());
    // The dialog's text is passed on as it is, code included.
    EXPECT_EQ(loader.ErrorMessage, "(404) Ресурс не найден");
    EXPECT_TRUE(loader.Paths.empty());
    EXPECT_EQ(loader.MenuCaption, "");
}

TEST(PathLoaderExecute, EndpointTextByType)
{
    TScriptedDialogs dialogs;
    // The connection fails on purpose: Execute stops right after the dialog has recorded the
    // endpoint text, which is all this test looks at.
    dialogs.ConnectionResult = false;
    TPathLoader loader;
    loader.DefaultHosts = {"d1", "d2", "d3"};
    loader.LocalHost = "loc";
    loader.SetDialogs(&dialogs);
    // Each bare host name is expanded to a full address, and each address ends in CR LF, the last
    // one included.
    const std::string defaults
        = "http://d1/scripts/PathLoaderSrv.dll\r\nhttp://d2/scripts/PathLoaderSrv.dll\r\n"
          "http://d3/scripts/PathLoaderSrv.dll\r\n";
    loader.PathLoaderURLType = plDefault;
    loader.Execute();
    EXPECT_EQ(dialogs.Args.PathLoaderURL, defaults);
    loader.PathLoaderURLType = plLocal;
    loader.Execute();
    EXPECT_EQ(dialogs.Args.PathLoaderURL, "http://loc/scripts/PathLoaderSrv.dll\r\n");
    loader.PathLoaderURLType = plCustom;
    // A custom list with no entries falls back to the default hosts, so an operator who picks the
    // custom type but sets no address still gets the defaults.
    loader.PathLoaderURL = {};
    loader.Execute();
    EXPECT_EQ(dialogs.Args.PathLoaderURL, defaults);
    // Custom entries are complete addresses already: no scheme or script path is added to them.
    loader.PathLoaderURL = {"http://c1", "http://c2"};
    loader.Execute();
    EXPECT_EQ(dialogs.Args.PathLoaderURL, "http://c1\r\nhttp://c2\r\n");
}

TEST(PathLoaderExecute, NoAddressServiceIsBuiltIn)
{
    // A fresh install names no public host: nothing is asked until an operator sets one.
    TPathLoader loader;
    for (const TPathLoaderURLType type : {plDefault, plLocal, plCustom}) {
        loader.PathLoaderURLType = type;
        EXPECT_FALSE(loader.HasEndpoints()) << type;
    }
    EXPECT_TRUE(loader.DefaultPathLoaderURL().empty());
    loader.PathLoaderURLType = plLocal;
    // Only the local type looks at LocalHost: the same loader has an endpoint as plLocal and none
    // once switched back to plDefault, until DefaultHosts is filled.
    loader.LocalHost = "loc";
    EXPECT_TRUE(loader.HasEndpoints());
    loader.PathLoaderURLType = plDefault;
    EXPECT_FALSE(loader.HasEndpoints());
    loader.DefaultHosts = {"d1"};
    EXPECT_TRUE(loader.HasEndpoints());
}

TEST_F(PathLoaderSettings, ValuesReadFromTheIni)
{
    struct TCase {
        std::string Body;
        TPathLoaderURLType Type;
        TLines Urls;
    };
    // A type outside the known values (7) or not a number (abc) falls back to plDefault instead of
    // failing. An address that itself contains a semicolon has to be quoted, or it would be cut in
    // two.
    const std::vector<TCase> cases {
        {"[PathLoader]\nPathLoaderURLType=7\nPathLoaderURL=http://x\n", plDefault, {}},
        {"[PathLoader]\nPathLoaderURLType=1\n", plLocal, {}},
        {"[PathLoader]\nPathLoaderURLType=2\nPathLoaderURL=\n", plCustom, {}},
        {"[PathLoader]\nPathLoaderURLType=2\nPathLoaderURL=\"http://a/x;y\";http://b\n", plCustom,
            {"http://a/x;y", "http://b"}},
        {"[PathLoader]\nPathLoaderURLType=abc\n", plDefault, {}},
    };
    for (const TCase& c : cases) {
        WriteText(Ini(), c.Body);
        TPathLoader loader;
        // Taken before loading, so it can serve as the expected result when the custom list turns
        // out empty.
        const TLines defaults = loader.DefaultPathLoaderURL();
        LoadPathLoaderSettings(loader, Ini());
        EXPECT_EQ(loader.PathLoaderURLType, c.Type) << c.Body;
        // The list matters for the custom type alone; for the other types the case leaves Urls
        // empty and nothing is compared.
        if (c.Type == plCustom) {
            EXPECT_EQ(loader.PathLoaderURL, c.Urls) << c.Body;
            EXPECT_EQ(loader.EndpointLines(), c.Urls.empty() ? defaults : c.Urls) << c.Body;
        }
    }
    WriteText(Ini(),
        "[PathLoader]\nMenuID=M7\nAllowSetProxy=0\n[Proxy]\nProxyServer=proxy:3128\nProxyUser=u\n");
    TPathLoader loader;
    LoadPathLoaderSettings(loader, Ini());
    EXPECT_EQ(loader.MenuID, "M7");
    EXPECT_FALSE(loader.AllowSetProxy);
    EXPECT_EQ(loader.Proxy, "proxy:3128");
    EXPECT_EQ(loader.ProxyUserName, "u");
    TPathLoader defaults;
    // A file that does not exist is not an error: the loader ends up with the defaults, and
    // setting a proxy is allowed.
    LoadPathLoaderSettings(defaults, m_dir.Path() / "missing.ini");
    EXPECT_TRUE(defaults.AllowSetProxy);
    EXPECT_EQ(defaults.PathLoaderURLType, plDefault);
}

TEST_F(PathLoaderSettings, ClearTextPasswordIsReadAndProtectedOnSave)
{
    // An operator may type the password into the file by hand; loading accepts it because text
    // that cannot be unprotected is taken literally.
    WriteText(Ini(), "[Proxy]\nProxyPassword=plain-pass\n");
    TPathLoader loader;
    LoadPathLoaderSettings(loader, Ini());
    EXPECT_EQ(loader.ProxyPassword, "plain-pass");
    // The first save turns the clear text into the protected form, and the second load proves that
    // the password survives the change.
    SavePathLoaderSettings(loader, Ini());
    EXPECT_EQ(ReadText(Ini()).find("plain-pass"), std::string::npos);
    TPathLoader reread;
    LoadPathLoaderSettings(reread, Ini());
    EXPECT_EQ(reread.ProxyPassword, "plain-pass");
}

TEST_F(PathLoaderSettings, NothingWrittenWhenProxyMayNotBeSet)
{
    WriteText(Ini(), "[Proxy]\nProxyServer=keep:1\n");
    TPathLoader loader;
    // With this switched off, saving must not touch the file, not even to protect a password, so
    // the whole text is compared and not just one key.
    loader.AllowSetProxy = false;
    loader.Proxy = "new:2";
    loader.ProxyPassword = "p";
    SavePathLoaderSettings(loader, Ini());
    EXPECT_EQ(ReadText(Ini()), "[Proxy]\nProxyServer=keep:1\n");
}

TEST(SoapResponse, ReadsByLocalNameAndTurnsFaultsIntoFailures)
{
    // The elements mix prefixed and bare names and an unusual envelope prefix, so a lookup that
    // compared prefixes would miss them. Menu is marked nil, which reads as an empty string, and
    // the entity in Paths is decoded to "a&b".
    const std::string answer
        = R"(<?xml version="1.0"?><e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/"
        xmlns:i="http://www.w3.org/2001/XMLSchema-instance"><e:Body><q:OpResponse xmlns:q="urn:x">
        <q:return>true</q:return><Menu i:nil="true"/><Paths>a&amp;b</Paths></q:OpResponse></e:Body></e:Envelope>)";
    const TSoapResponse r = ParseSoapResponse(answer);
    EXPECT_TRUE(r.Boolean("return"));
    EXPECT_EQ(r.Text("Menu"), "");
    EXPECT_EQ(r.Text("Paths"), "a&b");
    try {
        // The exception carries the faultstring as its text, which is how the service's own
        // wording gets to the user.
        ParseSoapResponse(
            R"(<S:Envelope xmlns:S="http://schemas.xmlsoap.org/soap/envelope/"><S:Body><S:Fault>)"
            R"(<faultcode>S:Server</faultcode><faultstring>Нет доступа</faultstring></S:Fault></S:Body></S:Envelope>)");
        // Reached only if no exception was thrown; without it, a fault read as a normal answer
        // would pass unnoticed.
        ADD_FAILURE() << "a fault must fail";
    } catch (const ESOAPFault& e) {
        EXPECT_STREQ(e.what(), "Нет доступа");
    }
    // Two kinds of bad answer end in the same exception: text that is not well-formed XML, such as
    // a cut-off HTML page, and sound XML that is no SOAP envelope.
    EXPECT_THROW(ParseSoapResponse("<html>oops"), ESOAPInvalidAnswer);
    EXPECT_THROW(ParseSoapResponse("<a/>"), ESOAPInvalidAnswer);
}

} // namespace
