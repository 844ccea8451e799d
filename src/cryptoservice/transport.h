#pragma once
// One framed request to CryptoService and one framed answer back, over a fresh TCP connection.

#include "cryptoservice/cryptoservice.h"

#include <cstdint>
#include <string>

namespace quillor {

// The four transport messages.
inline constexpr const char* kMsgSocketLibrary
    = "НЕ удалось установить связь с CryptoServise(WSAStartup)";
inline constexpr const char* kMsgConnect = "Winsock НЕ удалось установить связь с CryptoServise";
inline constexpr const char* kMsgSend = "НЕ удалось передать пакет CryptoServise";
inline constexpr const char* kMsgReceive = "НЕ удалось получить пакет от CryptoServise";

// How long a connection attempt may take at most; a dead host must not hold a request for the
// minutes the system's own TCP connect would wait.
inline constexpr std::uint32_t kConnectTimeoutMs = 20000;

class TWinsockNetworkManager {
public:
    // host: dotted IPv4 address (no name resolution). Time-outs in seconds, each applied to a
    // single send or receive; 0 waits without limit. Opens nothing.
    TWinsockNetworkManager(std::string host, int port, std::uint32_t timeoutForSendInSec,
        std::uint32_t timeoutForReciveInSec);
    TWinsockNetworkManager(const TWinsockNetworkManager&) = delete;
    TWinsockNetworkManager& operator=(const TWinsockNetworkManager&) = delete;
    ~TWinsockNetworkManager();

    // Connects, sends the package, reads an answer whose type byte is bExpectedPackage or 0x60 and
    // closes. False with one of the four messages above; AErrorMessage is empty after a success.
    bool SendRequstAndReciveResponse(std::uint8_t bExpectedPackage, const ByteArray& bufForSend,
        std::int64_t sizeBufForSend, std::string& AErrorMessage);

    // The answer's document, exactly as received.
    const ByteArray& XmlBufferFromCS() const { return m_recivXmlBuffer; }
    std::int32_t SizeXmlBufferFromCS() const { return m_sizeRecivXmlBuffer; }

private:
    bool ConnectSocket();
    bool SendAll(const char* data, std::size_t size);
    bool ReceiveAnswer(std::uint8_t bExpectedPackage);
    // Reads exactly size bytes (looping over partial reads); false on error, time-out or end.
    bool ReceiveExactly(char* data, std::size_t size);
    void CloseSocket();
    // The socket's calls: per platform (transport_socket_*.cpp).
    bool SetReceiveTimeout();

    std::intptr_t m_clientSocket = -1; // a descriptor, or a SOCKET on Windows
    std::string m_host;
    int m_port = 0;
    std::uint32_t m_dwSendTimeout = 0;
    std::uint32_t m_dwReciveTimeout = 0;
    ByteArray m_recivXmlBuffer;
    std::int32_t m_sizeRecivXmlBuffer = 0;
};

} // namespace quillor
