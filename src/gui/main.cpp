// The quillor executable: the agent with the Qt desktop shell, or headless.

#include "app/agent.h"
#include "app/settings.h"
#include "gui/qt_shell.h"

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
    const int code = quillor::RunAgent(argc, argv, hooks);
    return code;
}
