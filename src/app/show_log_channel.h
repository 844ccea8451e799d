#pragma once
// A second start of the desktop agent (the application menu, while the agent started at login runs
// hidden) asks the running agent to show its log window, then ends as before. The request goes
// over a Unix socket in a folder that only the user may enter, beside the single-instance lock;
// the running agent also checks that the peer runs as the same user, and the request carries no
// data but the word "show". (Windows has no desktop shell yet, hence no channel: nothing listens
// there and a second start finds no one to ask.)

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/filedescriptor.h"

namespace quillor {

// <runtime folder>/quillor-<uid>/show-log.sock; empty when that folder is not the user's alone
// (another owner, a link, or open to others) or cannot be made.
std::filesystem::path ShowLogSocketPath();

// The running agent's side: serves requests on a thread of its own and calls onShow there for
// each one; the destructor stops and joins it and removes the socket.
class TShowLogListener {
public:
    explicit TShowLogListener(
        std::function<void()> onShow, std::filesystem::path socketPath = ShowLogSocketPath());
    ~TShowLogListener();
    TShowLogListener(const TShowLogListener&) = delete;
    TShowLogListener& operator=(const TShowLogListener&) = delete;

    bool Listening() const { return m_socket.Valid(); }

private:
    std::function<void()> m_onShow;
    std::filesystem::path m_path;
    TFileDescriptor m_socket;
    TFileDescriptor m_wake; // an eventfd that ends the thread's wait
    std::thread m_thread;

    void Run();
    void Serve(int client);
};

// The second start's side: true when a running agent accepted the request. Returns within about a
// second whatever the other side does.
bool AskRunningAgentToShowLog(const std::filesystem::path& socketPath = ShowLogSocketPath());

} // namespace quillor
