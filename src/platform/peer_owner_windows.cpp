#include "platform/peer_owner.h"

namespace quillor::platform {

// Not done yet: GetExtendedTcpTable names the owning process of the connection, whose token names
// the user. Until then no peer can be told apart, and every connection is refused.
std::optional<std::uint32_t> LoopbackPeerOwner(int)
{
    return std::nullopt;
}

} // namespace quillor::platform
