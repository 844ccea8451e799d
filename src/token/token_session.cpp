/*
 * Lists the usable tokens of a PKCS #11 module and opens a session on one of them, through libp11.
 * A listing enumerates the slots, pairs certificates with private keys by CKA_ID, copies what it
 * needs and releases the slots before it returns. A session holds its slots until it is destroyed,
 * since its token and keys hang on them. The calls go in order: Open, Login, then PrivateKey with
 * an IdHex from the listing. Failures come back as false or null, with the error set through the
 * TokenFail functions.
 */
#include "token/token_session.h"

#include "platform/lasterror.h"
#include "token/token_error.h"

#include <libp11.h>
#include <map>
#include <openssl/crypto.h>
#include <openssl/err.h>

namespace quillor::token {

namespace {

// The slots of a module, released by the destructor.
class TSlotList {
public:
    explicit TSlotList(PKCS11_CTX* ctx)
        : m_ctx(ctx)
    {
        // The constructor does not throw. A failed call leaves a null array and a zero count, so
        // the destructor releases nothing, and Ok() carries the result.
        if (PKCS11_enumerate_slots(ctx, &m_slots, &m_count) != 0) {
            m_slots = nullptr;
            m_count = 0;
            m_ok = false;
        }
    }
    ~TSlotList()
    {
        if (m_slots != nullptr) {
            PKCS11_release_all_slots(m_ctx, m_slots, m_count);
        }
    }
    // A copy would release the same slot array a second time.
    TSlotList(const TSlotList&) = delete;
    TSlotList& operator=(const TSlotList&) = delete;

    bool Ok() const { return m_ok; }
    unsigned int Count() const { return m_count; }
    PKCS11_SLOT& operator[](unsigned int i) const { return m_slots[i]; }

private:
    // Not owned: the context must outlive the list, because the destructor needs it for the
    // release.
    PKCS11_CTX* m_ctx;
    PKCS11_SLOT* m_slots = nullptr;
    unsigned int m_count = 0;
    bool m_ok = true;
};

// Building a std::string from a null pointer is undefined, so a missing text becomes an empty one.
std::string TextOf(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

bool UsableToken(const PKCS11_SLOT& slot)
{
    return slot.token != nullptr && slot.token->initialized;
}

// Fills info.Keys from the certificates on the token. The caller sets info.NeedsLogin first,
// because it decides whether a certificate without a visible key is kept. A failed enumeration
// counts as an empty list, so the token is still listed.
void ListKeys(PKCS11_TOKEN* token, TTokenInfo& info)
{
    PKCS11_KEY* keys = nullptr;
    unsigned int keyCount = 0;
    if (PKCS11_enumerate_keys(token, &keys, &keyCount) != 0) {
        keys = nullptr;
        keyCount = 0;
    }
    PKCS11_CERT* certs = nullptr;
    unsigned int certCount = 0;
    if (PKCS11_enumerate_certs(token, &certs, &certCount) != 0) {
        certs = nullptr;
        certCount = 0;
    }
    // The failures above are tolerated, so their entries must not stay in the queue and pass for
    // the cause of a later error.
    ERR_clear_error();
    // Private keys seen without login, by CKA_ID, with their labels.
    std::map<std::string, std::string> visible;
    for (unsigned int i = 0; i < keyCount; ++i) {
        if (keys[i].id_len > 0) {
            // For a repeated CKA_ID emplace keeps the first label.
            visible.emplace(HexOf(keys[i].id, keys[i].id_len), TextOf(keys[i].label));
        }
    }
    std::map<std::string, int> labelUses;
    for (unsigned int i = 0; i < certCount; ++i) {
        const PKCS11_CERT& cert = certs[i];
        // Without a CKA_ID a certificate cannot be matched to a key.
        if (cert.id_len == 0 || cert.x509 == nullptr) {
            continue;
        }
        TTokenKey key;
        key.IdHex = HexOf(cert.id, cert.id_len);
        const auto found = visible.find(key.IdHex);
        if (found == visible.end() && !info.NeedsLogin) {
            continue; // every key is visible here: this certificate has none
        }
        key.Name
            = found != visible.end() && !found->second.empty() ? found->second : TextOf(cert.label);
        key.CertificateDer = platform::X509ToDer(cert.x509);
        if (key.CertificateDer.empty()) {
            continue;
        }
        // Counted only for entries that are kept, so a skipped certificate does not make a label
        // look repeated.
        ++labelUses[key.Name];
        info.Keys.push_back(std::move(key));
    }
    // Repeats are known only after the whole list is built, hence a second pass. Two keys labelled
    // "Sign" with IDs 01 and 02 become "01" and "02": the count for "Sign" stays 2 after the first
    // is renamed.
    for (auto& key : info.Keys) {
        if (key.Name.empty() || labelUses[key.Name] > 1) {
            key.Name = key.IdHex;
        }
    }
}

} // namespace

// Two lowercase digits a byte, high half first: 0x0A 0xFF gives "0aff". PrivateKey compares this
// text exactly, so an ID in capitals would not match.
std::string HexOf(const unsigned char* bytes, std::size_t size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

bool ListTokens(TLoadedModule& module, std::vector<TTokenInfo>& tokens)
{
    tokens.clear();
    const TSlotList slots(module.Context());
    if (!slots.Ok()) {
        return TokenFailFromQueue(platform::NTE_FAIL, "PKCS11_enumerate_slots");
    }
    for (unsigned int i = 0; i < slots.Count(); ++i) {
        if (!UsableToken(slots[i])) {
            continue;
        }
        PKCS11_TOKEN* token = slots[i].token;
        TTokenInfo info;
        info.Label = TextOf(token->label);
        info.Manufacturer = TextOf(token->manufacturer);
        info.Model = TextOf(token->model);
        info.Serial = TextOf(token->serialnr);
        // Has to be set before ListKeys, which reads it.
        info.NeedsLogin = token->loginRequired != 0;
        ListKeys(token, info);
        tokens.push_back(std::move(info));
    }
    return true;
}

std::unique_ptr<TTokenSession> TTokenSession::Open(
    TLoadedModule& module, std::string_view label, bool wasListed)
{
    // The session owns the slots from here on, so the early returns below release them through its
    // destructor.
    std::unique_ptr<TTokenSession> session(new TTokenSession());
    session->m_ctx = module.Context();
    if (PKCS11_enumerate_slots(session->m_ctx, &session->m_slots, &session->m_slotCount) != 0) {
        session->m_slots = nullptr;
        TokenFailFromQueue(platform::NTE_FAIL, "PKCS11_enumerate_slots");
        // A module that cannot list its slots any more has lost the token a listing saw (SoftHSM2
        // answers a removed token folder so); a specific answer of the module stands.
        if (wasListed && platform::LastErrorCode() == platform::NTE_FAIL) {
            platform::SetLastErrorCode(SCARD_W_REMOVED_CARD);
        }
        return nullptr;
    }
    for (unsigned int i = 0; i < session->m_slotCount; ++i) {
        PKCS11_SLOT& slot = session->m_slots[i];
        if (UsableToken(slot) && TextOf(slot.token->label) == label) {
            // Points into m_slots and is valid as long as that array. With equal labels the first
            // slot wins.
            session->m_slot = &slot;
            return session;
        }
    }
    TokenFail(wasListed ? SCARD_W_REMOVED_CARD : SCARD_E_NO_SMARTCARD,
        "no token \"" + std::string(label) + "\" in the module");
    return nullptr;
}

TTokenSession::~TTokenSession()
{
    m_keys.clear(); // before the session that backs them
    // Logout needs the slot, so it comes before the release. After a failed Open the flag is still
    // false and m_slot is not touched.
    if (m_loggedIn) {
        PKCS11_logout(m_slot);
    }
    if (m_slots != nullptr) {
        PKCS11_release_all_slots(m_ctx, m_slots, m_slotCount);
    }
    ERR_clear_error();
}

PKCS11_token_st* TTokenSession::Token() const
{
    return m_slot->token;
}

bool TTokenSession::NeedsLogin() const
{
    return m_slot->token->loginRequired != 0;
}

bool TTokenSession::Login(std::string_view pin)
{
    if (!NeedsLogin() || m_loggedIn) {
        return true;
    }
    // A string_view need not end in a zero, which the C call requires.
    std::string text(pin);
    // A reader with its own PIN pad asks for the PIN itself.
    const char* given = m_slot->token->secureLogin && text.empty() ? nullptr : text.c_str();
    const bool ok = PKCS11_login(m_slot, 0, given) == 0;
    // Done before the result is tested, so a refused PIN is wiped too.
    OPENSSL_cleanse(text.data(), text.size()); // the copy of the PIN goes with the call
    if (!ok) {
        return TokenFailFromQueue(platform::SCARD_W_WRONG_CHV, "PKCS11_login");
    }
    m_loggedIn = true;
    return true;
}

// Enumerates the keys anew, since private keys often show up only after Login. Each successful
// call adds an entry to m_keys; earlier pointers stay valid, because a growing vector moves the
// handles and not the keys.
EVP_PKEY* TTokenSession::PrivateKey(std::string_view idHex)
{
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    if (PKCS11_enumerate_keys(m_slot->token, &keys, &count) != 0) {
        TokenFailFromQueue(platform::NTE_BAD_KEYSET, "PKCS11_enumerate_keys");
        return nullptr;
    }
    for (unsigned int i = 0; i < count; ++i) {
        if (keys[i].isPrivate && HexOf(keys[i].id, keys[i].id_len) == idHex) {
            platform::TEvpPkeyPtr key(PKCS11_get_private_key(&keys[i]));
            if (!key) {
                TokenFailFromQueue(platform::NTE_BAD_KEY, "PKCS11_get_private_key");
                return nullptr;
            }
            m_keys.push_back(std::move(key));
            return m_keys.back().get();
        }
    }
    ERR_clear_error();
    TokenFail(platform::NTE_BAD_KEYSET, "no private key with CKA_ID " + std::string(idHex));
    return nullptr;
}

} // namespace quillor::token
