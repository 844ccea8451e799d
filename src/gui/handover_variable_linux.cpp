#include "gui/headless_handover.h"

#include <cstdlib>

namespace quillor {

void ForgetHandoverVariable()
{
    ::unsetenv(kHandoverVariable);
}

} // namespace quillor
