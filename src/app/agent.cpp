#include "app/agent.h"

#include "app/form_main.h"
#include "app/settings.h"
#include "app/show_log_channel.h"
#include "app/stop_requests.h"
#include "common/folders.h"
#include "common/instance_guard.h"

#include <cstdlib>
#include <iostream>

namespace quillor {

bool AcquireInstanceLock()
{
    return AcquireInstanceGuard();
}

int RunAgent(int argc, char** argv, const TAgentHooks& hooks)
{
    PrepareProcess();
    TCommandLine commandLine;
    try {
        commandLine = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << ExecutableName() << ": " << e.what() << "\n" << CommandLineUsage();
        return 2;
    }
    if (!AcquireInstanceLock()) {
        if (hooks.OnAlreadyRunning) {
            hooks.OnAlreadyRunning();
        }
        return 0; // another instance serves this user
    }
    if (commandLine.ExeDir) {
        SetExecutableDir(*commandLine.ExeDir);
    }
    std::unique_ptr<IShellUI> shell;
    if (!commandLine.Headless && hooks.CreateShell) {
        shell = hooks.CreateShell(commandLine);
    }
    if (!shell) {
        shell = std::make_unique<THeadlessShell>();
    }
    TMainThread::Install(&shell->Dispatcher());

    int exitCode = 0;
    {
        TFormMain form(*shell, commandLine);
        shell->SetCallbacks({[&form] { form.PopupItemCloseClick(); },
            [&form] { form.ProcessMessageEndSession(); }, [&form] { form.ForgetOrigins(); }});
        CreateComponents(form.Components, form);
        RegisterCommandBodies(form.CommandBodies, form.Components);
        if (hooks.Configure) {
            hooks.Configure(form);
        }
        if (!form.FormCreate()) {
            exitCode = 1;
        } else {
            // A second start of the desktop program asks for the log window.
            std::unique_ptr<TShowLogListener> showLog;
            if (shell->HasLogWindow()) {
                IShellUI* view = shell.get();
                showLog = std::make_unique<TShowLogListener>(
                    [view] { view->Dispatcher().Post([view] { view->ShowLogWindow(); }); });
            }
            if (hooks.Started) {
                hooks.Started(form);
            }
            TStopRequestWatcher watcher(
                [&form] { TMainThread::Post([&form] { form.PopupItemCloseClick(); }); });
            shell->Run();
            if (!form.Shutdown()) {
                // Requests still running (a peer that never answers) were abandoned; their
                // threads may yet reach the engine, the components and the log, so none of these
                // is taken down under them: the process ends here. Log lines are written as they
                // come, nothing is left in a buffer but standard error's.
                std::cerr.flush();
                std::_Exit(exitCode);
            }
        }
        form.Shutdown();
    }
    TMainThread::reset();
    return exitCode;
}

} // namespace quillor
