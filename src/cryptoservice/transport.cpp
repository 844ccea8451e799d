/*
 * Carries one request and its answer over a socket that is opened and closed for each exchange.
 * SendRequstAndReciveResponse connects, sends, lets ReceiveAnswer read the framed reply into the
 * member buffer, and closes the socket. The buffer and its size describe the latest exchange only
 * and are empty after a failed one.
 */
#include "cryptoservice/transport.h"

#include "cryptoservice/requests.h"

#include <algorithm>
#include <chrono>

namespace quillor {

namespace {

// The answer grows as its bytes arrive: an announced length alone never allocates more than this.
constexpr std::size_t kReceiveChunk = 64 * 1024;

std::uint32_t SecondsToMs(std::uint32_t seconds)
{
    // Multiplied in 64 bits and then capped: 4294967 seconds still fit, while 4294968 would exceed
    // 32 bits and become 0xFFFFFFFF instead of wrapping to a short timeout.
    const std::uint64_t ms = static_cast<std::uint64_t>(seconds) * 1000;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, 0xFFFFFFFFu));
}

} // namespace

TWinsockNetworkManager::TWinsockNetworkManager(std::string host, int port,
    std::uint32_t timeoutForSendInSec, std::uint32_t timeoutForReciveInSec)
    : m_host(std::move(host))
    , m_port(port)
    , m_dwSendTimeout(SecondsToMs(timeoutForSendInSec))
    , m_dwReciveTimeout(SecondsToMs(timeoutForReciveInSec))
{
}

TWinsockNetworkManager::~TWinsockNetworkManager()
{
    CloseSocket();
}

bool TWinsockNetworkManager::SendRequstAndReciveResponse(std::uint8_t bExpectedPackage,
    const ByteArray& bufForSend, std::int64_t sizeBufForSend, std::string& AErrorMessage)
{
    AErrorMessage.clear();
    m_recivXmlBuffer.clear();
    m_sizeRecivXmlBuffer = 0;

    bool ok = false;
    if (!ConnectSocket()) {
        AErrorMessage = kMsgConnect;
    } else if (sizeBufForSend < 0 || static_cast<std::uint64_t>(sizeBufForSend) > bufForSend.size()
        || !SendAll(bufForSend.data(), static_cast<std::size_t>(sizeBufForSend))) {
        AErrorMessage = kMsgSend;
    } else if (!ReceiveAnswer(bExpectedPackage)) {
        AErrorMessage = kMsgReceive;
        // ReceiveAnswer may stop midway with part of the body stored, so the remains are dropped
        // here.
        m_recivXmlBuffer.clear();
        m_sizeRecivXmlBuffer = 0;
    } else {
        ok = true;
    }
    CloseSocket();
    return ok;
}

// Reads one type byte, four length bytes and then the body. The size member is set only once the
// whole body is in.
bool TWinsockNetworkManager::ReceiveAnswer(std::uint8_t bExpectedPackage)
{
    if (!SetReceiveTimeout()) {
        return false;
    }
    unsigned char type = 0;
    if (!ReceiveExactly(reinterpret_cast<char*>(&type), 1)
        || (type != bExpectedPackage && type != kPackageAnyAnswer)) {
        return false;
    }
    unsigned char header[4] = {};
    if (!ReceiveExactly(reinterpret_cast<char*>(header), sizeof header)) {
        return false;
    }
    // The lowest byte comes first: 10 27 00 00 in hex is 0x2710, or 10000 bytes. The casts come
    // before the shifts because a byte would otherwise be shifted as a signed int.
    const std::uint32_t length = static_cast<std::uint32_t>(header[0])
        | static_cast<std::uint32_t>(header[1]) << 8 | static_cast<std::uint32_t>(header[2]) << 16
        | static_cast<std::uint32_t>(header[3]) << 24;
    // Zero is no answer; a length with the top bit set does not fit the answer's size field.
    if (length == 0 || (length & 0x80000000u) != 0) {
        return false;
    }
    // Grow as the bytes actually arrive rather than trusting the announced length up front.
    std::size_t received = 0;
    // A length of 100000 is read as 65536 and then 34464 bytes. The write address is taken anew
    // after each resize, since growing can move the buffer.
    while (received < length) {
        const std::size_t chunk = std::min<std::size_t>(kReceiveChunk, length - received);
        m_recivXmlBuffer.resize(received + chunk);
        if (!ReceiveExactly(m_recivXmlBuffer.data() + received, chunk)) {
            return false;
        }
        received += chunk;
    }
    m_sizeRecivXmlBuffer = static_cast<std::int32_t>(length);
    return true;
}

} // namespace quillor
