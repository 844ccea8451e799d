/*
 * Turns PKCS #11 and OpenSSL failures into one code for the caller and one text for the log.
 * TokenFail is the common end: it stores the text for the thread and hands the code to
 * platform::Fail. TokenFailFromQueue drains OpenSSL's queue, maps a return value found there
 * through CryptoCodeOfCkr and ends in TokenFail too, so a caller can return either result
 * directly.
 */
#include "token/token_error.h"

#include "platform/lasterror.h"

#include <cstdio>
#include <openssl/err.h>
#include <p11-kit/pkcs11.h>

namespace quillor::token {

namespace {

// Each thread has its own text, so a failure in one thread does not replace the reason another is
// about to log.
thread_local std::string t_reason;

// Codes of the smart-card family that platform/lasterror.h does not name.
constexpr std::uint32_t NTE_BAD_LEN = 0x80090004;
constexpr std::uint32_t NTE_NO_MEMORY = 0x8009000E;
constexpr std::uint32_t SCARD_E_UNKNOWN_CARD = 0x8010000D;
constexpr std::uint32_t SCARD_E_NOT_READY = 0x80100010;
constexpr std::uint32_t SCARD_F_COMM_ERROR = 0x80100013;
constexpr std::uint32_t SCARD_E_WRITE_TOO_MANY = 0x80100028;
constexpr std::uint32_t SCARD_W_SECURITY_VIOLATION = 0x8010006A;
constexpr std::uint32_t SCARD_W_CANCELLED_BY_USER = 0x8010006E;
constexpr std::uint32_t SCARD_W_CARD_NOT_AUTHENTICATED = 0x8010006F;

} // namespace

// Several return values share one code, so the mapping cannot be reversed; a value without a case
// becomes NTE_FAIL.
std::uint32_t CryptoCodeOfCkr(unsigned long ckr)
{
    using namespace platform;
    switch (ckr) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
        return SCARD_W_WRONG_CHV;
    case CKR_PIN_LOCKED:
    case CKR_PIN_EXPIRED:
        return SCARD_W_CHV_BLOCKED;
    // Removing a token ends its sessions, so a closed or unknown session is reported as a removed
    // card.
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
        return SCARD_W_REMOVED_CARD;
    case CKR_SLOT_ID_INVALID:
        return SCARD_E_NO_SMARTCARD;
    case CKR_TOKEN_NOT_RECOGNIZED:
        return SCARD_E_UNKNOWN_CARD;
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_USER_PIN_NOT_INITIALIZED:
        return SCARD_W_CARD_NOT_AUTHENTICATED;
    case CKR_FUNCTION_CANCELED:
        return SCARD_W_CANCELLED_BY_USER;
    case CKR_TOKEN_WRITE_PROTECTED:
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
    case CKR_USER_TYPE_INVALID:
        return SCARD_W_SECURITY_VIOLATION;
    case CKR_DEVICE_ERROR:
        return SCARD_F_COMM_ERROR;
    case CKR_DEVICE_MEMORY:
        return SCARD_E_WRITE_TOO_MANY;
    case CKR_HOST_MEMORY:
        return NTE_NO_MEMORY;
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID:
        return NTE_BAD_ALGID;
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_KEY_HANDLE_INVALID:
    case CKR_KEY_SIZE_RANGE:
        return NTE_BAD_KEY;
    case CKR_DATA_LEN_RANGE:
        return NTE_BAD_LEN;
    case CKR_DATA_INVALID:
        return NTE_BAD_DATA;
    case CKR_OPERATION_ACTIVE:
    case CKR_SESSION_COUNT:
        return SCARD_E_NOT_READY;
    case CKR_CRYPTOKI_NOT_INITIALIZED:
        return NTE_PROVIDER_DLL_FAIL;
    default:
        return NTE_FAIL;
    }
}

const std::string& LastTokenReason()
{
    // The reference is to the calling thread's string, which the next TokenFail on that thread
    // replaces; copy the text to keep it.
    return t_reason;
}

bool TokenFail(std::uint32_t code, std::string reason)
{
    t_reason = std::move(reason);
    return platform::Fail(code);
}

bool TokenFailFromQueue(std::uint32_t fallback, const std::string& context)
{
    unsigned long ckr = 0;
    std::string lines;
    while (const unsigned long e = ERR_get_error()) {
        // libp11 files a module's return value under an error library of its own (numbered after
        // OpenSSL's), with the CKR_* value as the reason; its own reasons start at 1024.
        if (ckr == 0 && ERR_GET_LIB(e) >= ERR_LIB_USER && ERR_GET_REASON(e) < 1024) {
            // ERR_get_error takes the oldest entry first and later values are skipped, so the
            // earliest one decides the code: 0xA0 (CKR_PIN_INCORRECT) gives SCARD_W_WRONG_CHV.
            ckr = ERR_GET_REASON(e);
        }
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        lines += lines.empty() ? "" : "; ";
        lines += text;
    }
    // With context "login", value 0xA0 and queue lines A and B the text becomes "login (CKR 0xA0):
    // A; B"; with an empty queue it stays "login".
    std::string reason = context;
    if (ckr != 0) {
        char hex[32];
        std::snprintf(hex, sizeof hex, " (CKR 0x%lX)", ckr);
        reason += hex;
    }
    if (!lines.empty()) {
        reason += ": " + lines;
    }
    return TokenFail(ckr != 0 ? CryptoCodeOfCkr(ckr) : fallback, std::move(reason));
}

} // namespace quillor::token
