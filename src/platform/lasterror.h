#pragma once
// The thread's last error in the CryptoAPI code space. Every call of the crypto provider layer
// that reports failure as false (or a null handle) leaves its code here, so that the engine can
// turn it into its own error right after the call. Beside the code it may keep the library's own
// reason for the failure (OpenSSL's error queue at that moment, say): text for the debug log only,
// as what the user sees follows from the code.
#include <cstdint>
#include <string>

namespace quillor::platform {

std::uint32_t LastErrorCode();
// Sets the code and forgets the reason of an earlier failure.
void SetLastErrorCode(std::uint32_t code);
void SetLastErrorCode(std::uint32_t code, std::string reason);
// The reason kept with the last error; empty when there is none.
const std::string& LastErrorReason();

// Sets the code and returns false: `return fail(NTE_BAD_KEYSET);`
inline bool Fail(std::uint32_t code)
{
    SetLastErrorCode(code);
    return false;
}

// Codes the layer reports.
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr std::uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr std::uint32_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr std::uint32_t ERROR_NO_MORE_ITEMS = 259;

inline constexpr std::uint32_t NTE_BAD_KEY = 0x80090003;
inline constexpr std::uint32_t NTE_BAD_DATA = 0x80090005;
inline constexpr std::uint32_t NTE_BAD_ALGID = 0x80090008;
inline constexpr std::uint32_t NTE_BAD_FLAGS = 0x80090009;
inline constexpr std::uint32_t NTE_NO_KEY = 0x8009000D;
inline constexpr std::uint32_t NTE_EXISTS = 0x8009000F;
inline constexpr std::uint32_t NTE_PERM = 0x80090010;
inline constexpr std::uint32_t NTE_BAD_PROV_TYPE = 0x80090014;
inline constexpr std::uint32_t NTE_BAD_KEYSET = 0x80090016;
inline constexpr std::uint32_t NTE_PROV_TYPE_NOT_DEF = 0x80090017;
inline constexpr std::uint32_t NTE_KEYSET_NOT_DEF = 0x80090019;
inline constexpr std::uint32_t NTE_BAD_KEYSET_PARAM = 0x8009001F;
inline constexpr std::uint32_t NTE_FAIL = 0x80090020;
inline constexpr std::uint32_t NTE_SYS_ERR = 0x80090021;
inline constexpr std::uint32_t CRYPT_E_UNKNOWN_ALGO = 0x80091002;
inline constexpr std::uint32_t CRYPT_E_BAD_ENCODE = 0x80092002;
inline constexpr std::uint32_t CRYPT_E_FILE_ERROR = 0x80092003;
inline constexpr std::uint32_t CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr std::uint32_t CRYPT_E_EXISTS = 0x80092005;
inline constexpr std::uint32_t CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
inline constexpr std::uint32_t CRYPT_E_ASN1_BADTAG = 0x8009310B;
inline constexpr std::uint32_t SCARD_E_INVALID_CHV = 0x8010002A;
inline constexpr std::uint32_t SCARD_E_NO_SUCH_CERTIFICATE = 0x8010002C;
inline constexpr std::uint32_t SCARD_W_WRONG_CHV = 0x8010006B;
inline constexpr std::uint32_t SCARD_W_CHV_BLOCKED = 0x8010006C;

} // namespace quillor::platform
