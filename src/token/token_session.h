#pragma once
// Tokens of a loaded PKCS #11 module: what is on them, and a login session that signs with one key.
// A key is a private key with a certificate of the same CKA_ID. Private keys are usually hidden
// until login; on a token that needs a login, a certificate with a CKA_ID therefore stands for its
// key, which the session finds after login.
#include "platform/ossl.h"
#include "token/token_modules.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct PKCS11_slot_st;
struct PKCS11_token_st;

namespace quillor::token {

struct TTokenKey {
    std::string Name; // the key's label, or its CKA_ID in hex when the label is empty or not unique
    std::string IdHex; // CKA_ID
    std::string CertificateDer;
};

struct TTokenInfo {
    std::string Label;
    std::string Manufacturer;
    std::string Model;
    std::string Serial;
    bool NeedsLogin = false;
    std::vector<TTokenKey> Keys;
};

// The present, initialised tokens of a module with their keys, in slot order. False with the last
// error set when the module does not list its slots.
bool ListTokens(TLoadedModule& module, std::vector<TTokenInfo>& tokens);

std::string HexOf(const unsigned char* bytes, std::size_t size);

// One token of a module for one operation: logged in by Login, logged out by the destructor. The
// PIN is used for the login call only and kept nowhere.
class TTokenSession {
public:
    // The token with that label. Null with the last error set: SCARD_E_NO_SMARTCARD when there
    // is no such token (asked by the key tool), SCARD_W_REMOVED_CARD when a listed token has gone.
    static std::unique_ptr<TTokenSession> Open(
        TLoadedModule& module, std::string_view label, bool wasListed);
    ~TTokenSession();
    TTokenSession(const TTokenSession&) = delete;
    TTokenSession& operator=(const TTokenSession&) = delete;

    bool NeedsLogin() const;
    // Logs in as the user with the PIN (8-bit text); a token with its own PIN pad gets none. A
    // token that needs no login is left as it is. False with SCARD_W_WRONG_CHV,
    // SCARD_W_CHV_BLOCKED, SCARD_W_REMOVED_CARD or the nearest code.
    bool Login(std::string_view pin);
    // The private key with that CKA_ID, usable with OpenSSL until the session ends (owned by the
    // session). Null with NTE_BAD_KEYSET when the token has no such key.
    EVP_PKEY* PrivateKey(std::string_view idHex);

    PKCS11_token_st* Token() const;
    PKCS11_slot_st* Slot() const { return m_slot; }

private:
    TTokenSession() = default;

    PKCS11_ctx_st* m_ctx = nullptr;
    PKCS11_slot_st* m_slots = nullptr;
    unsigned int m_slotCount = 0;
    PKCS11_slot_st* m_slot = nullptr;
    bool m_loggedIn = false;
    std::vector<platform::TEvpPkeyPtr> m_keys;
};

} // namespace quillor::token
