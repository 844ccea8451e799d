// The quillor executable: the agent with the Qt desktop shell, or headless.

#include "app/agent.h"
#include "app/settings.h"
#include "app/form_main.h"
#include "app/update_glue.h"
#include "gui/pathloader/pathloader_dialogs.h"
#include "gui/qt_shell.h"
#include "gui/update/update_dialogs.h"

#include <QApplication>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv)
{
    static int qtArgc = 1;
    static char* qtArgv[] = {argv[0], nullptr};
    std::unique_ptr<QApplication> application;

    quillor::TAgentHooks hooks;
    hooks.CreateShell = [&](const quillor::TCommandLine&) -> std::unique_ptr<quillor::IShellUI> {
        const bool display = std::getenv("DISPLAY") != nullptr
            || std::getenv("WAYLAND_DISPLAY") != nullptr
            || std::getenv("QT_QPA_PLATFORM") != nullptr;
        if (!display) {
            std::cerr << "quillor: no display found; running headless (log on standard error)"
                      << std::endl;
            return nullptr;
        }
        application = std::make_unique<QApplication>(qtArgc, qtArgv);
        return std::make_unique<quillor::QtShell>();
    };
    // With a desktop the daily checks show their windows; headless they keep the stand-ins.
    static quillor::TQtPathLoaderDialogs pathLoaderDialogs;
    static quillor::TQtUpdateUI updateUI;
    hooks.Configure = [&](quillor::TFormMain& form) {
        auto checks = std::dynamic_pointer_cast<quillor::TAppUpdateChecks>(form.Components.UpdateChecks);
        if (application && checks) {
            checks->PathLoader.setDialogs(&pathLoaderDialogs);
            checks->UpdateComp.setUI(&updateUI);
        }
    };
    const int code = quillor::RunAgent(argc, argv, hooks);
    return code;
}
