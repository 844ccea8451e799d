/*
 * Stores a private key and its X.509 certificate as two objects on a PKCS #11 token. ImportToToken
 * first checks the pair and looks for a key of the same label, then borrows the function list of
 * the module that is already loaded. KeyAttributes and TAttributes turn the OpenSSL key into an
 * attribute list, and TRawWriter opens a session, logs in and creates the objects. The writer has
 * to be used in the order Open, Login, Create, and its destructor undoes the login and the
 * session. Failures go through TokenFail or TokenFailFromQueue.
 */
#include "token/token_import.h"

#include "platform/lasterror.h"
#include "token/token_error.h"
#include "token/token_session.h"

#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <p11-kit/pkcs11.h>
#include <vector>

namespace quillor::token {

namespace {

// libp11 writes RSA keys only; the objects are therefore made with the module's own calls, through
// the function list of the module libp11 has loaded and initialised.
class TRawWriter {
public:
    // The function list is borrowed, so the module must stay loaded until the writer is destroyed.
    explicit TRawWriter(CK_FUNCTION_LIST* api)
        : m_api(api)
    {
    }
    // Logout comes first because it needs the open session. It is skipped when the login was not
    // made here: login state is shared by all sessions an application has with a token, so logging
    // out would end someone else's login too.
    ~TRawWriter()
    {
        if (m_loggedIn) {
            m_api->C_Logout(m_session);
        }
        if (m_open) {
            m_api->C_CloseSession(m_session);
        }
    }
    TRawWriter(const TRawWriter&) = delete;
    TRawWriter& operator=(const TRawWriter&) = delete;

    bool Open(std::string_view label)
    {
        // The first call asks for the number of slots with a token present, the second fills the
        // list. The second may report fewer, hence the resize; with no slots the loop is skipped
        // and the result is SCARD_E_NO_SMARTCARD.
        CK_ULONG count = 0;
        if (const CK_RV rv = m_api->C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK) {
            return Fail(rv, "C_GetSlotList");
        }
        std::vector<CK_SLOT_ID> slots(count);
        if (const CK_RV rv = m_api->C_GetSlotList(CK_TRUE, slots.data(), &count); rv != CKR_OK) {
            return Fail(rv, "C_GetSlotList");
        }
        slots.resize(count);
        for (const CK_SLOT_ID slot : slots) {
            CK_TOKEN_INFO info {};
            if (m_api->C_GetTokenInfo(slot, &info) != CKR_OK
                || (info.flags & CKF_TOKEN_INITIALIZED) == 0) {
                continue;
            }
            // The label field has a fixed size, is padded with blanks and has no terminating zero,
            // so it is read by size and trimmed. A field of blanks only gives npos + 1 = 0 and
            // becomes "".
            std::string text(reinterpret_cast<const char*>(info.label), sizeof info.label);
            text.erase(text.find_last_not_of(' ') + 1);
            if (text != label) {
                continue;
            }
            // Creating token objects needs a read/write session. The first token with a matching
            // label is taken, and a failure to open it ends the search.
            const CK_RV rv = m_api->C_OpenSession(
                slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_session);
            if (rv != CKR_OK) {
                return Fail(rv, "C_OpenSession");
            }
            m_open = true;
            m_needsLogin = (info.flags & CKF_LOGIN_REQUIRED) != 0;
            return true;
        }
        return TokenFail(SCARD_E_NO_SMARTCARD, "no token \"" + std::string(label) + "\"");
    }

    bool Login(std::string_view pin)
    {
        if (!m_needsLogin) {
            return true;
        }
        // C_Login takes a non-const pointer, so the PIN is copied; the copy is wiped before the
        // result is looked at, on success and failure alike.
        std::string text(pin);
        const CK_RV rv = m_api->C_Login(m_session, CKU_USER,
            reinterpret_cast<CK_UTF8CHAR*>(text.data()), static_cast<CK_ULONG>(text.size()));
        OPENSSL_cleanse(text.data(), text.size());
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
            return Fail(rv, "C_Login");
        }
        // CKR_USER_ALREADY_LOGGED_IN counts as success but leaves this false, so the destructor
        // keeps the existing login.
        m_loggedIn = rv == CKR_OK;
        return true;
    }

    bool Create(std::vector<CK_ATTRIBUTE>& attributes, const char* what)
    {
        CK_OBJECT_HANDLE object = 0;
        const CK_RV rv = m_api->C_CreateObject(
            m_session, attributes.data(), static_cast<CK_ULONG>(attributes.size()), &object);
        return rv == CKR_OK || Fail(rv, what);
    }

private:
    static bool Fail(CK_RV rv, const char* call)
    {
        char text[64];
        // A wrong PIN, for example, gives "C_Login: CKR 0xA0" with the code SCARD_W_WRONG_CHV.
        std::snprintf(text, sizeof text, "%s: CKR 0x%lX", call, rv);
        return TokenFail(CryptoCodeOfCkr(rv), text);
    }

    CK_FUNCTION_LIST* m_api;
    CK_SESSION_HANDLE m_session = 0;
    bool m_open = false;
    bool m_needsLogin = true;
    bool m_loggedIn = false;
};

// Byte strings the attribute list points into; kept alive together.
class TAttributes {
public:
    void Add(CK_ATTRIBUTE_TYPE type, std::string bytes)
    {
        // Each string has its own heap allocation because the list holds raw pointers to its
        // bytes. Short strings keep their bytes inside the string object, so a plain vector of
        // strings would leave those pointers dangling when it grows.
        m_bytes.push_back(std::make_unique<std::string>(std::move(bytes)));
        m_list.push_back(
            {type, m_bytes.back()->data(), static_cast<CK_ULONG>(m_bytes.back()->size())});
    }
    void AddBool(CK_ATTRIBUTE_TYPE type, bool value)
    {
        Add(type, std::string(1, static_cast<char>(value ? CK_TRUE : CK_FALSE)));
    }
    void AddUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
    {
        // PKCS #11 expects a CK_ULONG in the machine's own size and byte order, so the bytes are
        // copied as they lie in memory.
        Add(type, std::string(reinterpret_cast<const char*>(&value), sizeof value));
    }
    // A big number of the key, big-endian; padded to size bytes when size is given.
    bool AddNumber(CK_ATTRIBUTE_TYPE type, const EVP_PKEY* key, const char* param, int size = 0)
    {
        BIGNUM* number = nullptr;
        if (EVP_PKEY_get_bn_param(key, param, &number) != 1) {
            return false;
        }
        // Without a size the shortest form is used: the exponent 65537 becomes the three bytes 01
        // 00 01. With a size, a number too big for it makes BN_bn2binpad return -1 and the method
        // fail.
        const int length = size > 0 ? size : BN_num_bytes(number);
        std::string bytes(static_cast<std::size_t>(length), '\0');
        const bool ok = BN_bn2binpad(number, reinterpret_cast<unsigned char*>(bytes.data()), length)
            == length;
        // The number may be a private part of the key, so it is wiped as it is freed.
        BN_clear_free(number);
        if (ok) {
            Add(type, std::move(bytes));
        }
        return ok;
    }
    std::vector<CK_ATTRIBUTE>& List() { return m_list; }

private:
    std::vector<std::unique_ptr<std::string>> m_bytes;
    std::vector<CK_ATTRIBUTE> m_list;
};

template <typename T, int (*Encode)(const T*, unsigned char**)> std::string Der(const T* value)
{
    // A null pointer makes the i2d function allocate the buffer itself; the owner takes it after
    // the call, once the pointer is set. A failed encoding comes back as an empty string.
    unsigned char* out = nullptr;
    const int n = Encode(value, &out);
    const platform::TOsslBytes owner(out);
    return n > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n))
                 : std::string();
}

// Returns false for other key types and for a key lacking one of the numbers; the list may then be
// partly filled and must not be used.
bool KeyAttributes(EVP_PKEY* key, TAttributes& attributes)
{
    attributes.AddUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    attributes.AddBool(CKA_TOKEN, true);
    attributes.AddBool(CKA_PRIVATE, true);
    attributes.AddBool(CKA_SENSITIVE, true);
    attributes.AddBool(CKA_SIGN, true);
    if (EVP_PKEY_is_a(key, "RSA")) {
        attributes.AddUlong(CKA_KEY_TYPE, CKK_RSA);
        return attributes.AddNumber(CKA_MODULUS, key, OSSL_PKEY_PARAM_RSA_N)
            && attributes.AddNumber(CKA_PUBLIC_EXPONENT, key, OSSL_PKEY_PARAM_RSA_E)
            && attributes.AddNumber(CKA_PRIVATE_EXPONENT, key, OSSL_PKEY_PARAM_RSA_D)
            && attributes.AddNumber(CKA_PRIME_1, key, OSSL_PKEY_PARAM_RSA_FACTOR1)
            && attributes.AddNumber(CKA_PRIME_2, key, OSSL_PKEY_PARAM_RSA_FACTOR2)
            && attributes.AddNumber(CKA_EXPONENT_1, key, OSSL_PKEY_PARAM_RSA_EXPONENT1)
            && attributes.AddNumber(CKA_EXPONENT_2, key, OSSL_PKEY_PARAM_RSA_EXPONENT2)
            && attributes.AddNumber(CKA_COEFFICIENT, key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    }
    if (EVP_PKEY_is_a(key, "EC")) {
        char group[64] = {};
        if (EVP_PKEY_get_utf8_string_param(
                key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr)
            != 1) {
            return false;
        }
        // The curve is written as the DER form of its object identifier, looked up by the group
        // name; a curve without one ends in the empty check below.
        const ASN1_OBJECT* oid = OBJ_nid2obj(OBJ_sn2nid(group));
        const std::string params = oid != nullptr ? Der<ASN1_OBJECT, i2d_ASN1_OBJECT>(oid) : "";
        if (params.empty()) {
            return false;
        }
        attributes.AddUlong(CKA_KEY_TYPE, CKK_EC);
        attributes.Add(CKA_EC_PARAMS, params);
        // The private value keeps its leading zeros at the full length of the curve: 256 bits give
        // 32 bytes, and 521 bits give (521 + 7) / 8 = 66.
        return attributes.AddNumber(
            CKA_VALUE, key, OSSL_PKEY_PARAM_PRIV_KEY, (EVP_PKEY_get_bits(key) + 7) / 8);
    }
    return false;
}

} // namespace

bool ImportToToken(TLoadedModule& module, std::string_view tokenLabel, std::string_view pin,
    EVP_PKEY* key, X509* cert, std::string_view label, std::string& idHex)
{
    if (X509_check_private_key(cert, key) != 1) {
        // Entries left in the queue would otherwise turn up in the reason of a later
        // TokenFailFromQueue.
        ERR_clear_error();
        return TokenFail(platform::NTE_BAD_KEY, "the certificate is not the key's");
    }
    std::vector<TTokenInfo> tokens;
    if (!ListTokens(module, tokens)) {
        return false;
    }
    for (const auto& token : tokens) {
        for (const auto& existing : token.Keys) {
            // The same key label on a token with another label is no conflict.
            if (token.Label == tokenLabel && existing.Name == label) {
                return TokenFail(platform::NTE_EXISTS, "the token has a key of that label");
            }
        }
    }
    // The module libp11 has loaded: the same handle, already initialised.
    void* handle = dlopen(module.Path().c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD gives a handle only if the module is already in the process, so a null handle
    // means there is nothing to ask for a function list.
    auto* getList = handle != nullptr
        ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"))
        : nullptr;
    CK_FUNCTION_LIST* api = nullptr;
    if (getList == nullptr || getList(&api) != CKR_OK || api == nullptr) {
        if (handle != nullptr) {
            dlclose(handle);
        }
        return TokenFail(NTE_PROVIDER_DLL_FAIL, "no function list in " + module.Path().string());
    }
    bool done = false;
    {
        // The inner block makes the writer log out and close its session before dlclose gives up
        // the handle.
        TRawWriter writer(api);
        unsigned char id[16];
        TAttributes keyAttributes;
        TAttributes certAttributes;
        // The random id and the key's attributes are prepared before the token is opened, so a
        // failure in either leaves the token untouched.
        if (RAND_bytes(id, sizeof id) != 1) {
            TokenFailFromQueue(platform::NTE_FAIL, "RAND_bytes");
        } else if (!KeyAttributes(key, keyAttributes)) {
            ERR_clear_error();
            TokenFail(platform::NTE_BAD_ALGID, "only RSA and EC keys are written onto tokens");
        } else if (writer.Open(tokenLabel) && writer.Login(pin)) {
            // The same id goes on both objects; it is what lets software pair the certificate with
            // its key.
            const std::string idBytes(reinterpret_cast<const char*>(id), sizeof id);
            keyAttributes.Add(CKA_ID, idBytes);
            keyAttributes.Add(CKA_LABEL, std::string(label));
            certAttributes.AddUlong(CKA_CLASS, CKO_CERTIFICATE);
            certAttributes.AddUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
            certAttributes.AddBool(CKA_TOKEN, true);
            certAttributes.Add(CKA_ID, idBytes);
            certAttributes.Add(CKA_LABEL, std::string(label));
            certAttributes.Add(
                CKA_SUBJECT, Der<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(cert)));
            certAttributes.Add(
                CKA_ISSUER, Der<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(cert)));
            certAttributes.Add(CKA_SERIAL_NUMBER,
                Der<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(cert)));
            certAttributes.Add(CKA_VALUE, platform::X509ToDer(cert));
            // The key goes first, and the certificate is tried only once the key is accepted.
            // idHex is left as it was unless both are written.
            done = writer.Create(keyAttributes.List(), "C_CreateObject (key)")
                && writer.Create(certAttributes.List(), "C_CreateObject (certificate)");
            if (done) {
                idHex = HexOf(id, sizeof id);
            }
        }
    }
    // Gives back the reference taken by dlopen above; the module stays loaded through libp11's
    // own.
    dlclose(handle);
    return done;
}

} // namespace quillor::token
