// The quillor executable: the agent with the Qt desktop shell, or headless.

#include "app/agent.h"
#include "app/form_main.h"
#include "app/info_options.h"
#include "app/settings.h"
#include "app/show_log_channel.h"
#include "app/update_glue.h"
#include "gui/headless_handover.h"
#include "gui/origin_prompt.h"
#include "gui/pathloader/pathloader_dialogs.h"
#include "gui/qt_shell.h"
#include "gui/trust_offer.h"
#include "gui/update/update_dialogs.h"

#include <QApplication>
#include <cstdlib>
#include <iostream>
#include <string_view>

namespace {

bool HasDisplay()
{
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr
        || std::getenv("QT_QPA_PLATFORM") != nullptr;
}

bool HeadlessAsked(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--headless") {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto answered = quillor::AnswerInfoOptions(argc, argv, "quillor")) {
        return *answered;
    }
    const bool display = HasDisplay();
    const bool headless = HeadlessAsked(argc, argv);
    if (!display && !headless) {
        std::cerr << "quillor: no display found; running headless (log on standard error)"
                  << std::endl;
    }
    if (!display || headless) {
        quillor::HandOverToHeadless(argv);
    }
    static int qtArgc = 1;
    static char* qtArgv[] = {argv[0], nullptr};
    std::unique_ptr<QApplication> application;

    quillor::TAgentHooks hooks;
    hooks.CreateShell = [&](const quillor::TCommandLine&) -> std::unique_ptr<quillor::IShellUI> {
        if (!display) {
            return nullptr;
        }
        application = std::make_unique<QApplication>(qtArgc, qtArgv);
        return std::make_unique<quillor::TQtShell>();
    };
    // With a desktop the daily checks show their windows; headless they keep the stand-ins.
    static quillor::TQtPathLoaderDialogs pathLoaderDialogs;
    static quillor::TQtUpdateUI updateUI;
    hooks.Configure = [&](quillor::TFormMain& form) {
        auto checks
            = std::dynamic_pointer_cast<quillor::TAppUpdateChecks>(form.Components.UpdateChecks);
        if (application) {
            // With a desktop the person is asked about pages of unlisted origins.
            form.OriginPrompt = std::make_shared<quillor::TQtOriginPrompt>();
        }
        if (application && checks) {
            checks->PathLoader.SetDialogs(&pathLoaderDialogs);
            checks->UpdateComp.SetUI(&updateUI);
        }
    };
    // A second start from the application menu shows the running agent's log window.
    if (display) {
        hooks.OnAlreadyRunning = [] { quillor::AskRunningAgentToShowLog(); };
    }
    // The first start with a desktop offers to make the browsers trust the HTTPS port.
    std::unique_ptr<quillor::TTrustOffer> trustOffer;
    hooks.Started = [&](quillor::TFormMain& form) {
        if (application) {
            trustOffer = std::make_unique<quillor::TTrustOffer>();
            trustOffer->OfferIfDue(form.TlsFiles().Chain, form.CommandLine().HttpsPort);
        }
    };
    const int code = quillor::RunAgent(argc, argv, hooks);
    trustOffer.reset();
    return code;
}
