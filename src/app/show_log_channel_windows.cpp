#include "app/show_log_channel.h"

namespace quillor {

// The Windows build has no desktop shell yet, so there is no log window to show: the channel (a
// named pipe only the user may open) comes with the shell. Until then nothing listens and a second
// start finds no one to ask.

std::filesystem::path ShowLogSocketPath()
{
    return {};
}

TShowLogListener::TShowLogListener(std::function<void()> onShow, std::filesystem::path socketPath)
    : m_onShow(std::move(onShow))
    , m_path(std::move(socketPath))
{
}

TShowLogListener::~TShowLogListener() = default;

void TShowLogListener::Run() { }

void TShowLogListener::Serve(int) { }

bool AskRunningAgentToShowLog(const std::filesystem::path&)
{
    return false;
}

} // namespace quillor
