#include "platform/lasterror.h"

#include <utility>

namespace quillor::platform {

namespace {
thread_local std::uint32_t t_lastError = 0;
thread_local std::string t_lastErrorReason;
} // namespace

std::uint32_t LastErrorCode()
{
    return t_lastError;
}

void SetLastErrorCode(std::uint32_t code)
{
    t_lastError = code;
    t_lastErrorReason.clear();
}

void SetLastErrorCode(std::uint32_t code, std::string reason)
{
    t_lastError = code;
    t_lastErrorReason = std::move(reason);
}

const std::string& LastErrorReason()
{
    return t_lastErrorReason;
}

} // namespace quillor::platform
