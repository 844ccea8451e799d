#include "gui/headless_handover.h"

#include "common/folders.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace quillor {

void HandOverToHeadless(char** argv)
{
    const auto self = ExecutablePath();
    const auto headless = self.parent_path() / std::string(kHeadlessProgram);
    if (::access(headless.c_str(), X_OK) != 0) {
        return;
    }
    ::setenv(kHandoverVariable, self.c_str(), 1);
    ::execv(headless.c_str(), argv);
    ::unsetenv(kHandoverVariable);
}

} // namespace quillor
