#pragma once
// Admits only connections made by this process's own user: a process of another user of the same
// machine (a terminal server, a shared workstation) must not sign with this user's keys.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace quillor {

class TPeerGate {
public:
    // ownerOf: the user of a connection's peer (nullopt: unknown); onRefused: told once per
    // refused user why (called on a loop thread: it must not wait).
    TPeerGate(std::uint32_t ownUser,
        std::function<std::optional<std::uint32_t>(int socket)> ownerOf,
        std::function<void(const std::string&)> onRefused);

    // For TServerOptions::AdmitPeer.
    bool Admit(int socket);

private:
    std::uint32_t m_ownUser;
    std::function<std::optional<std::uint32_t>(int)> m_ownerOf;
    std::function<void(const std::string&)> m_onRefused;
    std::mutex m_mutex;
    std::set<std::optional<std::uint32_t>> m_reported;
};

// The gate of this process's user over the platform's lookup, as TServerOptions::AdmitPeer takes
// it.
std::function<bool(int socket)> OwnUserOnly(std::function<void(const std::string&)> onRefused);

} // namespace quillor
