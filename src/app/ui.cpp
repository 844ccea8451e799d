#include "app/ui.h"

#include "app/log.h"

#include <iostream>

namespace quillor {

std::string LogKindTag(unsigned kind)
{
    switch (kind) {
    case lkInfo:
        return "info";
    case lkSuccess:
        return "ok";
    case lkError:
        return "error";
    case lkWarning:
        return "warn";
    default:
        return std::to_string(kind);
    }
}

void WriteLogLineToStderr(const std::string& stamp, const std::string& message, unsigned kind)
{
    const std::string line = stamp + " [" + LogKindTag(kind) + "] " + message + "\n";
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
}

THeadlessShell::THeadlessShell() = default;
THeadlessShell::~THeadlessShell() = default;

IMainThreadDispatcher& THeadlessShell::Dispatcher()
{
    return m_loop.Dispatcher();
}

void THeadlessShell::SetCallbacks(TShellCallbacks callbacks)
{
    m_callbacks = std::move(callbacks);
}

void THeadlessShell::SetCaption(const std::string&, const std::string&) { }

void THeadlessShell::AddLogLine(const std::string& stamp, const std::string& message, unsigned kind)
{
    // One line per entry, flushed at once: tests and supervisors read it as it comes.
    WriteLogLineToStderr(stamp, message, kind);
}

void THeadlessShell::ShowStartupError(const std::string& caption, const std::string& text)
{
    std::cerr << caption << ": " << text << std::endl;
}

int THeadlessShell::Run()
{
    return m_loop.Run();
}

void THeadlessShell::Quit()
{
    m_loop.Quit(0);
}

} // namespace quillor
