#include "platform/peer_owner.h"

#include "common/c_handle.h"
#include "common/files.h"
#include "common/winsock_windows.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <windows.h>

#include <iphlpapi.h>

namespace quillor::platform {

namespace {

using TWinHandle = TCHandle<void, CloseHandle>;

std::optional<TTcpEnd> EndOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        sockaddr_in v4 {};
        std::memcpy(&v4, &address, sizeof v4);
        return TcpEndV4(ntohl(v4.sin_addr.s_addr), ntohs(v4.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 v6 {};
        std::memcpy(&v6, &address, sizeof v6);
        TTcpEnd end;
        std::memcpy(end.Address.data(), &v6.sin6_addr, 16);
        end.Port = ntohs(v6.sin6_port);
        return end;
    }
    return std::nullopt;
}

bool IsV4Mapped(const TTcpEnd& end)
{
    for (std::size_t i = 0; i < 10; ++i) {
        if (end.Address[i] != 0) {
            return false;
        }
    }
    return end.Address[10] == 0xFF && end.Address[11] == 0xFF;
}

// The table's ports are in network order in the low 16 bits of a DWORD.
std::uint16_t TablePort(DWORD port)
{
    return ntohs(static_cast<u_short>(port & 0xFFFF));
}

// The system's table of TCP connections of one family with their owning processes; empty when it
// cannot be had. It is asked twice when it grew between the size and the copy.
std::vector<unsigned char> ConnectionTable(ULONG family)
{
    std::vector<unsigned char> table;
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size,
            FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        if (result == NO_ERROR) {
            return table;
        }
        if (result != ERROR_INSUFFICIENT_BUFFER) {
            break;
        }
        table.assign(size + 1024, 0);
        size = static_cast<DWORD>(table.size());
    }
    return {};
}

// The process of the socket whose local end is `local` and remote end is `remote`.
std::optional<DWORD> OwningProcess(const TTcpEnd& local, const TTcpEnd& remote)
{
    if (IsV4Mapped(local) && IsV4Mapped(remote)) {
        const std::vector<unsigned char> bytes = ConnectionTable(AF_INET);
        if (bytes.empty()) {
            return std::nullopt;
        }
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(bytes.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            if (TcpEndV4(ntohl(row.dwLocalAddr), TablePort(row.dwLocalPort)) == local
                && TcpEndV4(ntohl(row.dwRemoteAddr), TablePort(row.dwRemotePort)) == remote) {
                return row.dwOwningPid;
            }
        }
        return std::nullopt;
    }
    const std::vector<unsigned char> bytes = ConnectionTable(AF_INET6);
    if (bytes.empty()) {
        return std::nullopt;
    }
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(bytes.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        TTcpEnd rowLocal;
        TTcpEnd rowRemote;
        std::memcpy(rowLocal.Address.data(), row.ucLocalAddr, 16);
        std::memcpy(rowRemote.Address.data(), row.ucRemoteAddr, 16);
        rowLocal.Port = TablePort(row.dwLocalPort);
        rowRemote.Port = TablePort(row.dwRemotePort);
        if (rowLocal == local && rowRemote == remote) {
            return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

// The user (SID) of a process's token; empty when the process cannot be asked.
std::vector<unsigned char> TokenUserOf(HANDLE process)
{
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &rawToken)) {
        return {};
    }
    const TWinHandle token(rawToken);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return {};
    }
    std::vector<unsigned char> info(size);
    if (!GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) {
        return {};
    }
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
    if (!IsValidSid(sid)) {
        return {};
    }
    const auto* first = static_cast<const unsigned char*>(sid);
    return std::vector<unsigned char>(first, first + GetLengthSid(sid));
}

std::vector<unsigned char> ProcessUserOf(DWORD processId)
{
    const TWinHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    return process ? TokenUserOf(process.get()) : std::vector<unsigned char> {};
}

// A user is a SID here, which has no number: users are numbered in the order this process met
// them, its own user first (0), so that equal numbers mean equal SIDs.
class TUserNumbers {
public:
    TUserNumbers() { m_users.push_back(TokenUserOf(GetCurrentProcess())); }

    std::uint32_t NumberOf(const std::vector<unsigned char>& sid)
    {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < m_users.size(); ++i) {
            if (!m_users[i].empty() && m_users[i] == sid) {
                return static_cast<std::uint32_t>(i);
            }
        }
        m_users.push_back(sid);
        return static_cast<std::uint32_t>(m_users.size() - 1);
    }

private:
    std::mutex m_mutex;
    std::vector<std::vector<unsigned char>> m_users;
};

TUserNumbers& UserNumbers()
{
    static TUserNumbers numbers;
    return numbers;
}

// Wine runs this program as a process of the host, whose kernel knows every socket's owner even
// where Wine's own connection table names no process.
bool UnderWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A file of the host (its Unix path with backslashes), through the prefix under which Wine
// reaches every Unix path.
std::optional<std::string> ReadHostFile(const wchar_t* unixPath)
{
    return ReadWholeFile(std::wstring(LR"(\\?\unix)") + unixPath);
}

// Under Wine: whether the peer's socket belongs to the host user that holds this agent's own end
// of the connection (0, this process's user) or to another one (numbered apart from every SID);
// both come from the host's table, where Wine's server, which makes this process's sockets, is
// the owner of ours. nullopt whenever either socket is not found.
std::optional<std::uint32_t> HostPeerOwner(const TTcpEnd& peer, const TTcpEnd& ours)
{
    // Either socket may be of either family (a dual-stack listener's sockets are IPv6 ones).
    std::vector<std::string> tables;
    for (const wchar_t* path : {LR"(\proc\net\tcp)", LR"(\proc\net\tcp6)"}) {
        if (auto table = ReadHostFile(path)) {
            tables.push_back(std::move(*table));
        }
    }
    const auto ownerOf = [&tables](const TTcpEnd& local, const TTcpEnd& remote) {
        for (const std::string& table : tables) {
            if (const auto owner = FindTcpSocketOwner(table, local, remote)) {
                return owner;
            }
        }
        return std::optional<std::uint32_t>();
    };
    const auto theirs = ownerOf(peer, ours);
    const auto own = ownerOf(ours, peer);
    if (!theirs || !own) {
        return std::nullopt;
    }
    if (*theirs == *own) {
        return ProcessUser();
    }
    // A SID begins with its revision, 1: a host user's key never equals a Windows user's.
    const std::string key = "uid " + std::to_string(*theirs);
    return UserNumbers().NumberOf(std::vector<unsigned char>(key.begin(), key.end()));
}

} // namespace

std::uint32_t ProcessUser()
{
    UserNumbers();
    return 0;
}

// The socket is a SOCKET carried in an int: the system's handle values fit in 32 bits.
std::optional<std::uint32_t> LoopbackPeerOwner(int socket)
{
    const auto handle = static_cast<SOCKET>(static_cast<unsigned>(socket));
    sockaddr_storage ours {};
    sockaddr_storage theirs {};
    int oursSize = sizeof ours;
    int theirsSize = sizeof theirs;
    if (getsockname(handle, reinterpret_cast<sockaddr*>(&ours), &oursSize) != 0
        || getpeername(handle, reinterpret_cast<sockaddr*>(&theirs), &theirsSize) != 0) {
        return std::nullopt;
    }
    const auto local = EndOf(ours);
    const auto remote = EndOf(theirs);
    if (!local || !remote) {
        return std::nullopt;
    }
    // The peer's socket has our ends the other way round.
    const auto process = OwningProcess(*remote, *local);
    if (!process) {
        return std::nullopt;
    }
    // Process 0 (the idle process) owns no connection of a user: Wine names it for every one.
    if (*process == 0) {
        return UnderWine() ? HostPeerOwner(*remote, *local) : std::nullopt;
    }
    const std::vector<unsigned char> sid = ProcessUserOf(*process);
    if (sid.empty()) {
        return std::nullopt;
    }
    return UserNumbers().NumberOf(sid);
}

} // namespace quillor::platform
