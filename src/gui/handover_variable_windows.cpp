#include "gui/headless_handover.h"

#include <cstdlib>

namespace quillor {

void ForgetHandoverVariable()
{
    // An empty value removes the variable.
    _putenv_s(kHandoverVariable, "");
}

} // namespace quillor
