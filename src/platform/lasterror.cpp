#include "platform/lasterror.h"

namespace quillor::platform {

namespace {
thread_local std::uint32_t t_lastError = 0;
} // namespace

std::uint32_t getLastError()
{
    return t_lastError;
}

void setLastError(std::uint32_t code)
{
    t_lastError = code;
}

} // namespace quillor::platform
