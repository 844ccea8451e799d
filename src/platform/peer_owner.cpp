#include "platform/peer_owner.h"

#include <cstring>

namespace quillor::platform {

namespace {

std::optional<std::uint32_t> HexValue(std::string_view text)
{
    if (text.empty() || text.size() > 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        value = value << 4 | digit;
    }
    return value;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints the address as
// 32-bit words of its own byte order: each word's bytes are laid out as this machine stores them.
std::optional<TTcpEnd> ParseEnd(std::string_view text)
{
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view address = text.substr(0, colon);
    const auto port = HexValue(text.substr(colon + 1));
    if (!port || *port > 0xFFFF || (address.size() != 8 && address.size() != 32)) {
        return std::nullopt;
    }
    TTcpEnd end;
    end.Port = static_cast<std::uint16_t>(*port);
    const std::size_t words = address.size() / 8;
    std::uint8_t* out = end.Address.data();
    if (words == 1) {
        out[10] = 0xFF;
        out[11] = 0xFF;
        out += 12;
    }
    for (std::size_t i = 0; i < words; ++i) {
        const auto word = HexValue(address.substr(i * 8, 8));
        if (!word) {
            return std::nullopt;
        }
        std::memcpy(out + i * 4, &*word, 4);
    }
    return end;
}

} // namespace

TTcpEnd TcpEndV4(std::uint32_t hostOrderAddress, std::uint16_t port)
{
    TTcpEnd end;
    end.Address[10] = 0xFF;
    end.Address[11] = 0xFF;
    for (int i = 0; i < 4; ++i) {
        end.Address[static_cast<std::size_t>(12 + i)]
            = static_cast<std::uint8_t>(hostOrderAddress >> (24 - 8 * i));
    }
    end.Port = port;
    return end;
}

std::optional<std::uint32_t> FindTcpSocketOwner(
    std::string_view table, const TTcpEnd& local, const TTcpEnd& remote)
{
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    constexpr std::size_t kLocalField = 1;
    constexpr std::size_t kRemoteField = 2;
    constexpr std::size_t kUidField = 7;
    std::size_t lineStart = table.find('\n'); // the first line names the columns
    while (lineStart != std::string_view::npos && lineStart < table.size()) {
        const std::size_t lineEnd = table.find('\n', lineStart + 1);
        const std::string_view line = table.substr(lineStart + 1,
            lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart - 1);
        lineStart = lineEnd;
        std::string_view fields[kUidField + 1];
        std::size_t count = 0;
        std::size_t at = 0;
        while (count <= kUidField) {
            at = line.find_first_not_of(' ', at);
            if (at == std::string_view::npos) {
                break;
            }
            const std::size_t end = line.find(' ', at);
            fields[count++] = line.substr(at, end == std::string_view::npos ? end : end - at);
            at = end;
        }
        if (count <= kUidField) {
            continue;
        }
        const auto lineLocal = ParseEnd(fields[kLocalField]);
        const auto lineRemote = ParseEnd(fields[kRemoteField]);
        if (!lineLocal || !lineRemote || *lineLocal != local || *lineRemote != remote) {
            continue;
        }
        std::uint32_t uid = 0;
        for (const char c : fields[kUidField]) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            uid = uid * 10 + static_cast<std::uint32_t>(c - '0');
        }
        return uid;
    }
    return std::nullopt;
}

} // namespace quillor::platform
