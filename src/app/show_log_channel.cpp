#include "app/show_log_channel.h"

#include "common/folders.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillor {

namespace {

constexpr std::string_view kRequest = "show\n";
constexpr std::string_view kAnswer = "ok\n";
constexpr int kWaitMs = 1000; // for the other side's bytes, either way

// The folder is usable only when it is a real folder of ours that no one else may enter.
bool PrivateFolder(const std::filesystem::path& folder)
{
    struct stat st { };
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(folder.c_str(), 0700) != 0
            || ::lstat(folder.c_str(), &st) != 0) {
            return false;
        }
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool ToAddress(const std::filesystem::path& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.empty() || text.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Reads until `expected` has arrived whole, the peer stops, or the wait ends.
bool Receive(int fd, std::string_view expected)
{
    std::string got;
    std::array<char, 16> buffer {};
    while (got.size() < expected.size()) {
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) {
            return false;
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            return false;
        }
        got.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return got == expected;
}

bool send(int fd, std::string_view bytes)
{
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
        == static_cast<ssize_t>(bytes.size());
}

} // namespace

std::filesystem::path ShowLogSocketPath()
{
    const auto folder = RuntimeDir() / ("quillor-" + std::to_string(::getuid()));
    if (!PrivateFolder(folder)) {
        return {};
    }
    return folder / "show-log.sock";
}

TShowLogListener::TShowLogListener(std::function<void()> onShow, std::filesystem::path socketPath)
    : m_onShow(std::move(onShow))
    , m_path(std::move(socketPath))
{
    sockaddr_un address {};
    if (!ToAddress(m_path, address)) {
        return;
    }
    m_socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    m_wake.reset(::eventfd(0, EFD_CLOEXEC));
    if (!m_socket.Valid() || !m_wake.Valid()) {
        m_socket.reset();
        return;
    }
    // The caller holds the single-instance lock: a socket file left here is a dead agent's.
    ::unlink(m_path.c_str());
    if (::bind(m_socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0
        || ::chmod(m_path.c_str(), 0600) != 0 || ::listen(m_socket.get(), 4) != 0) {
        ::unlink(m_path.c_str());
        m_socket.reset();
        return;
    }
    m_thread = std::thread([this] { Run(); });
}

TShowLogListener::~TShowLogListener()
{
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake.get(), &one, sizeof(one));
        m_thread.join();
    }
    if (m_socket.Valid()) {
        ::unlink(m_path.c_str());
    }
}

void TShowLogListener::Run()
{
    while (true) {
        std::array<pollfd, 2> fds {{{m_socket.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            TFileDescriptor client(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.Valid()) {
                Serve(client.get());
            }
        }
    }
}

void TShowLogListener::Serve(int client)
{
    ucred peer {};
    socklen_t size = sizeof(peer);
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0
        || peer.uid != ::getuid()) {
        return;
    }
    if (Receive(client, kRequest)) {
        m_onShow();
        send(client, kAnswer);
    }
}

bool AskRunningAgentToShowLog(const std::filesystem::path& socketPath)
{
    sockaddr_un address {};
    if (!ToAddress(socketPath, address)) {
        return false;
    }
    // Non-blocking: a full queue of a stuck agent refuses at once instead of waiting.
    TFileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.Valid()
        || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address))
            != 0) {
        return false;
    }
    return send(socket.get(), kRequest) && Receive(socket.get(), kAnswer);
}

} // namespace quillor
