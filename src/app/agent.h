#pragma once
// The process entry shared by the quillor executable and the test agents: command line, the
// single-instance guard, the shell, TFormMain, the message loop and the shut-down.

#include "app/ui.h"

#include <functional>
#include <memory>

namespace quillor {

class TFormMain;
struct TCommandLine;

struct TAgentHooks {
    // Creates the desktop shell; not called (or returning null) means headless.
    std::function<std::unique_ptr<IShellUI>(const TCommandLine&)> CreateShell;
    // Runs after the components and command bodies exist, before FormCreate (tests put their
    // doubles in here; the GUI wires its dialogs).
    std::function<void(TFormMain&)> Configure;
    // Runs after a successful FormCreate, on the main thread before the message loop.
    std::function<void(TFormMain&)> Started;
    // Runs in a second start, just before it ends (another instance serves this user).
    std::function<void()> OnAlreadyRunning;
};

int RunAgent(int argc, char** argv, const TAgentHooks& hooks);

// The per-user single-instance lock "QuillorZarvel" (a lock file in the user's private runtime
// folder, held for the life of the process). False when another instance holds it.
bool AcquireInstanceLock();

} // namespace quillor
