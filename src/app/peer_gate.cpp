#include "app/peer_gate.h"

#include "platform/peer_owner.h"

#include <memory>

namespace quillor {

TPeerGate::TPeerGate(std::uint32_t ownUser,
    std::function<std::optional<std::uint32_t>(int socket)> ownerOf,
    std::function<void(const std::string&)> onRefused)
    : m_ownUser(ownUser)
    , m_ownerOf(std::move(ownerOf))
    , m_onRefused(std::move(onRefused))
{
}

bool TPeerGate::Admit(int socket)
{
    const std::optional<std::uint32_t> owner = m_ownerOf(socket);
    if (owner == m_ownUser) {
        return true;
    }
    {
        // A flood from one user makes one line, not one per connection.
        std::lock_guard lock(m_mutex);
        if (!m_reported.insert(owner).second) {
            return false;
        }
    }
    if (m_onRefused) {
        m_onRefused(owner ? "отклонено соединение процесса другого пользователя (uid "
                    + std::to_string(*owner) + ")"
                          : std::string("отклонено соединение: не удалось определить, какому "
                                        "пользователю принадлежит процесс на другой стороне"));
    }
    return false;
}

std::function<bool(int socket)> OwnUserOnly(std::function<void(const std::string&)> onRefused)
{
    auto gate = std::make_shared<TPeerGate>(
        platform::ProcessUser(), platform::LoopbackPeerOwner, std::move(onRefused));
    return [gate](int socket) { return gate->Admit(socket); };
}

} // namespace quillor
