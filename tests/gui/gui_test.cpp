#include "gui/log_window.h"
#include "gui/origin_prompt.h"
#include "gui/qt_app_test.h"
#include "gui/qt_shell.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <atomic>
#include <thread>

using namespace quillor;

namespace {

// One run of a line: its text, boldness and colour.
struct TRun {
    QString Text;
    bool Bold;
    QColor Colour;
};

std::vector<TRun> RunsOf(const QTextBlock& block)
{
    std::vector<TRun> runs;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        runs.push_back({fragment.text(), fragment.charFormat().fontWeight() >= QFont::Bold,
            fragment.charFormat().foreground().color()});
    }
    return runs;
}

class Gui : public test::TQtAppTest { };

} // namespace

TEST_F(Gui, LogViewNewestFirstBoldStampColouredMessage)
{
    TLogWindow window;
    window.AddLine("10:00:00 14.12.2025", "first", 0);
    window.AddLine("10:00:01 14.12.2025", "success", 1);
    window.AddLine("10:00:02 14.12.2025", "error", 2);
    window.AddLine("10:00:03 14.12.2025", "warning", 3);
    window.AddLine("10:00:04 14.12.2025", "  odd kind  ", 9);

    QTextDocument* document = window.View()->document();
    ASSERT_EQ(document->blockCount(), 5);
    const QColor text = window.View()->palette().color(QPalette::Text);
    const std::vector<std::pair<QString, QColor>> expected = {
        {"  odd kind  ", text}, // kept untrimmed, default colour
        {"warning", QColor(255, 200, 34)},
        {"error", QColor(255, 0, 0)},
        {"success", QColor(0, 128, 0)},
        {"first", text},
    };
    QTextBlock block = document->begin();
    for (const auto& [message, colour] : expected) {
        const auto runs = RunsOf(block);
        ASSERT_EQ(runs.size(), 2u) << block.text().toStdString();
        EXPECT_TRUE(runs[0].Bold);
        EXPECT_EQ(runs[0].Text.size(), QString("10:00:00 14.12.2025").size());
        EXPECT_FALSE(runs[1].Bold);
        EXPECT_EQ(runs[1].Text, " " + message);
        EXPECT_EQ(runs[1].Colour, colour) << message.toStdString();
        block = block.next();
    }
    EXPECT_EQ(window.View()->textCursor().position(), 0);
}

TEST_F(Gui, HeaderAndCaption)
{
    TQtShell shell;
    shell.SetCaption(
        "Клиент для создания ЭЦП - Zarvel (версия 1.2)", "Клиент для создания ЭЦП - Zarvel");
    EXPECT_EQ(
        shell.LogWindow()->windowTitle(), QString("Клиент для создания ЭЦП - Zarvel (версия 1.2)"));
    EXPECT_EQ(shell.TrayIcon()->toolTip(), QString("Клиент для создания ЭЦП - Zarvel"));
    auto* header = shell.LogWindow()->findChild<QWidget*>("pnLogin");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->palette().color(QPalette::Window), QColor(222, 229, 237));
    EXPECT_EQ(header->height(), 44);
    auto* label = shell.LogWindow()->findChild<QLabel*>("lblZarvel");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QString("ZARVEL"));
    EXPECT_TRUE(label->font().bold());
}

TEST_F(Gui, StartsHiddenWithOrWithoutATrayAndShowsTheLogWhenAsked)
{
    // Offscreen there is no notification area, as on GNOME without an extension: the log window
    // still stays hidden at start; a second start of the program asks for it.
    TQtShell shell;
    EXPECT_EQ(shell.TrayIcon()->isVisible(), QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_FALSE(shell.LogWindow()->isVisible());
    EXPECT_TRUE(shell.HasLogWindow());
    shell.ShowLogWindow();
    EXPECT_TRUE(shell.LogWindow()->isVisible());
    shell.LogWindow()->showMinimized();
    shell.ShowLogWindow();
    EXPECT_FALSE(shell.LogWindow()->isMinimized());
}

TEST_F(Gui, TrayMenuCaptionsAndToggling)
{
    TQtShell shell;
    bool closed = false;
    int forgotten = 0;
    shell.SetCallbacks({[&] { closed = true; }, {}, [&] { ++forgotten; }});
    QMenu* menu = shell.TrayMenu();
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[1]->text(), QString("Забыть разрешения сайтов"));
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text(), QString("Закрыть"));
    actions[1]->trigger();
    EXPECT_EQ(forgotten, 1);

    TLogWindow* window = shell.LogWindow();
    window->hide();
    shell.PopupIconPopup();
    EXPECT_EQ(actions[0]->text(), QString("Показать лог работы"));

    shell.TrayIconDblClick();
    EXPECT_TRUE(window->isVisible());
    shell.PopupIconPopup();
    EXPECT_EQ(actions[0]->text(), QString("Скрыть лог работы"));

    // The close box only hides the window.
    EXPECT_FALSE(window->close());
    EXPECT_FALSE(window->isVisible());
    shell.PopupIconPopup();
    EXPECT_EQ(actions[0]->text(), QString("Показать лог работы"));

    actions[0]->trigger();
    EXPECT_TRUE(window->isVisible());
    shell.TrayIconDblClick();
    EXPECT_FALSE(window->isVisible());

    EXPECT_FALSE(closed);
    actions[3]->trigger();
    EXPECT_TRUE(closed);
}

TEST_F(Gui, OriginQuestionTextAndButtons)
{
    const TOriginDialog dialog = MakeOriginDialog("https://shop.example:8443");
    EXPECT_EQ(dialog.Box->text(),
        QString("Сайт https://shop.example:8443 запрашивает доступ к ключам электронной подписи"));
    EXPECT_EQ(dialog.Box->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog.Allow->text(), QString("Разрешить"));
    EXPECT_EQ(dialog.Deny->text(), QString("Запретить"));

    // The person's click is what the prompt answers; closing the box (Escape) denies.
    const struct {
        QString Button; // empty: Escape
        bool Allowed;
    } cases[] = {{"Разрешить", true}, {"Запретить", false}, {"", false}};
    for (const auto& c : cases) {
        QString shown;
        QTimer clicker;
        QObject::connect(&clicker, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) {
                return;
            }
            clicker.stop();
            shown = box->text();
            if (c.Button.isEmpty()) {
                box->reject();
                return;
            }
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == c.Button) {
                    button->click();
                }
            }
        });
        clicker.start(10);
        TQtOriginPrompt prompt;
        EXPECT_EQ(prompt.AskOriginAccess("https://shop.example"), c.Allowed)
            << c.Button.toStdString();
        EXPECT_EQ(shown, OriginQuestionText("https://shop.example"));
    }
}

TEST_F(Gui, DispatcherRunsWorkOnTheGuiThread)
{
    TQtShell shell;
    TMainThread::Install(&shell.Dispatcher());
    std::atomic<int> value {0}; // polled here while the worker writes it
    std::thread worker([&] {
        value = TMainThread::CallFor<int>([] { return TMainThread::IsMainThread() ? 7 : -1; });
    });
    while (value == 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    worker.join();
    EXPECT_EQ(value, 7);
    TMainThread::reset();
}
