#pragma once
// Failures of the PKCS #11 layer in the CryptoAPI code space. Calls report failure as false with
// the code in the thread's last error (platform/lasterror.h), like the rest of the provider layer;
// the module's own words for it (the libp11 error lines, the PKCS #11 return value) are kept apart
// for the debug log, since the user's message is the code's text.
#include <cstdint>
#include <string>

namespace quillor::token {

// Codes of this layer that platform/lasterror.h does not name.
inline constexpr std::uint32_t NTE_PROVIDER_DLL_FAIL = 0x8009001D;
inline constexpr std::uint32_t NTE_PROV_DLL_NOT_FOUND = 0x8009001E;
inline constexpr std::uint32_t SCARD_E_NO_SMARTCARD = 0x8010000C;
inline constexpr std::uint32_t SCARD_W_REMOVED_CARD = 0x80100069;

// The CryptoAPI code nearest to a PKCS #11 return value (CKR_*).
std::uint32_t CryptoCodeOfCkr(unsigned long ckr);

// The library's reason for the last failure of this thread ("" after a success).
const std::string& LastTokenReason();

// Sets the code and the reason and returns false.
bool TokenFail(std::uint32_t code, std::string reason);

// Takes what the last libp11 call left in OpenSSL's error queue: sets the code from the first
// PKCS #11 return value found there (fallback when none), the reason from every line of the queue
// with the context before it, and returns false. The queue is empty afterwards.
bool TokenFailFromQueue(std::uint32_t fallback, const std::string& context);

} // namespace quillor::token
