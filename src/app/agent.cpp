#include "app/agent.h"

#include "app/form_main.h"
#include "app/settings.h"
#include "app/show_log_channel.h"
#include "common/folders.h"
#include "common/instance_guard.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <malloc.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace quillor {

bool AcquireInstanceLock()
{
    return AcquireInstanceGuard();
}

namespace {

// Turns SIGTERM, SIGINT and SIGHUP into the tray's "Закрыть" on the main thread.
class TSignalWatcher {
public:
    explicit TSignalWatcher(std::function<void()> onSignal)
        : m_onSignal(std::move(onSignal))
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~TSignalWatcher()
    {
        m_stop = true;
        m_thread.join();
    }

    static sigset_t Signals()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        return set;
    }

private:
    std::function<void()> m_onSignal;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;

    void Run()
    {
        const sigset_t set = Signals();
        while (!m_stop) {
            timespec timeout {0, 100 * 1000 * 1000};
            if (sigtimedwait(&set, nullptr, &timeout) > 0) {
                m_onSignal();
            }
        }
    }
};

// The worker threads come and go with the load, and glibc hands threads arenas of their own, each
// keeping the peak it once held: a long-running agent grew without holding more. A few arenas are
// plenty when the engine serves one request at a time.
void LimitAllocatorArenas()
{
#ifdef __GLIBC__
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
#endif
}

} // namespace

int RunAgent(int argc, char** argv, const TAgentHooks& hooks)
{
    LimitAllocatorArenas();
    TCommandLine commandLine;
    try {
        commandLine = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << executableName() << ": " << e.what() << "\n" << CommandLineUsage();
        return 2;
    }
    if (!AcquireInstanceLock()) {
        if (hooks.OnAlreadyRunning) {
            hooks.OnAlreadyRunning();
        }
        return 0; // another instance serves this user
    }
    if (commandLine.ExeDir) {
        setExecutableDir(*commandLine.ExeDir);
    }
    // Stop signals are taken by a watcher thread; every thread started later inherits the mask.
    const sigset_t stopSignals = TSignalWatcher::Signals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<IShellUI> shell;
    if (!commandLine.Headless && hooks.CreateShell) {
        shell = hooks.CreateShell(commandLine);
    }
    if (!shell) {
        shell = std::make_unique<THeadlessShell>();
    }
    MainThread::install(&shell->Dispatcher());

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
                    [view] { view->Dispatcher().post([view] { view->ShowLogWindow(); }); });
            }
            if (hooks.Started) {
                hooks.Started(form);
            }
            TSignalWatcher watcher(
                [&form] { MainThread::post([&form] { form.PopupItemCloseClick(); }); });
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
    MainThread::reset();
    return exitCode;
}

} // namespace quillor
