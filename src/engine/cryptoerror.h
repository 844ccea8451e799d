#pragma once
// The engine's error for a failed call of the crypto provider layer: the code in the CryptoAPI code
// space, the code's SDK name and a Russian message for the user (what() is that message, UTF-8).
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quillor {

class ECryptoError : public std::runtime_error {
public:
    ECryptoError(
        const std::string& message, std::uint32_t code, std::string name, std::string reason = {})
        : std::runtime_error(message)
        , ErrorCode(code)
        , ErrorMessage(std::move(name))
        , Reason(std::move(reason))
    {
    }

    std::uint32_t ErrorCode;
    std::string ErrorMessage; // the code's symbolic name
    std::string Reason; // the library's own reason, for the debug log; often empty
    bool ReasonReported = false; // already told to the debug log on its way up
};

// Returns when the result is non-zero; otherwise raises ECryptoError from the thread's last error
// and its reason.
void CheckCryptoResult(std::int32_t result);
inline void CheckCryptoResult(bool result)
{
    CheckCryptoResult(static_cast<std::int32_t>(result ? 1 : 0));
}

// The debug line for a failure whose reason is known: "<name>: <reason>"; empty without a reason.
std::string CryptoReasonLine(const ECryptoError& error);

// The SDK name of a code, or the fallback text.
std::string CryptoErrorName(std::uint32_t code);
// The Russian message of a code, or the fallback text.
std::string CryptoErrorText(std::uint32_t code);
// "System Error.  Code: %d.\r\n%s": the code as a signed number and the system's text for it.
std::string CryptoErrorFallback(std::uint32_t code);

// Number of rows of the tables.
std::size_t CryptoErrorTableSize();

} // namespace quillor
