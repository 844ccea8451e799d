#include "platform/decoders.h"

#include <map>
#include <mutex>
#include <openssl/asn1t.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <string>
#include <vector>

namespace quillor::platform {

namespace {

// A library context that offers no algorithms: the "null" provider keeps the default one from
// being loaded on first use. A certificate decoded in it tries to decode its public key, finds no
// decoder at once and keeps the key encoded; everything else about it uses the default context.
class TKeylessContext {
public:
    TKeylessContext()
        : m_context(OSSL_LIB_CTX_new())
        , m_null(m_context ? OSSL_PROVIDER_load(m_context.get(), "null") : nullptr)
    {
    }
    OSSL_LIB_CTX* get() const { return m_null ? m_context.get() : nullptr; }

private:
    TOsslPtr<OSSL_LIB_CTX, OSSL_LIB_CTX_free> m_context;
    TOsslPtr<OSSL_PROVIDER, OSSL_PROVIDER_unload> m_null;
};

// One decoder context with the slot it writes its key into. A context serves one decoding at a
// time; a key type has as many as decodings ran at once.
struct TKeyDecoder {
    EVP_PKEY* Slot = nullptr;
    TOsslPtr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> context;
};

class TKeyDecoderPool {
public:
    std::unique_ptr<TKeyDecoder> Take(const std::string& keyType)
    {
        {
            std::lock_guard lock(m_mutex);
            auto& idle = m_idle[keyType];
            if (!idle.empty()) {
                auto decoder = std::move(idle.back());
                idle.pop_back();
                return decoder;
            }
        }
        auto decoder = std::make_unique<TKeyDecoder>();
        decoder->context.reset(OSSL_DECODER_CTX_new_for_pkey(&decoder->Slot, "DER",
            "PrivateKeyInfo", keyType.c_str(), EVP_PKEY_KEYPAIR, nullptr, nullptr));
        if (!decoder->context || OSSL_DECODER_CTX_get_num_decoders(decoder->context.get()) == 0) {
            return nullptr;
        }
        return decoder;
    }
    void Give(const std::string& keyType, std::unique_ptr<TKeyDecoder> decoder)
    {
        std::lock_guard lock(m_mutex);
        m_idle[keyType].push_back(std::move(decoder));
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::vector<std::unique_ptr<TKeyDecoder>>> m_idle;
};

TKeyDecoderPool& KeyDecoders()
{
    static TKeyDecoderPool pool;
    return pool;
}

// The key through a pooled decoder of its type; null when that does not give one.
TEvpPkeyPtr DecodeWithPool(const PKCS8_PRIV_KEY_INFO* info)
{
    const ASN1_OBJECT* algorithm = nullptr;
    char keyType[80];
    if (PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info) != 1
        || OBJ_obj2txt(keyType, sizeof keyType, algorithm, 0) <= 0) {
        return nullptr;
    }
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    if (length <= 0) {
        return nullptr;
    }
    const std::string type(keyType);
    TEvpPkeyPtr key;
    if (auto decoder = KeyDecoders().Take(type)) {
        const unsigned char* p = der;
        auto size = static_cast<std::size_t>(length);
        decoder->Slot = nullptr;
        if (OSSL_DECODER_from_data(decoder->context.get(), &p, &size) == 1) {
            key.reset(decoder->Slot);
        } else {
            EVP_PKEY_free(decoder->Slot);
        }
        decoder->Slot = nullptr;
        KeyDecoders().Give(type, std::move(decoder));
    }
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    return key;
}

} // namespace

TX509Ptr X509FieldsFromDer(std::string_view der)
{
    static const TKeylessContext kKeyless;
    if (kKeyless.get() == nullptr) {
        return X509FromDer(der);
    }
    const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
    const auto* p = begin;
    TX509Ptr cert(reinterpret_cast<X509*>(ASN1_item_d2i_ex(nullptr, &p,
        static_cast<long>(der.size()), ASN1_ITEM_rptr(X509), kKeyless.get(), nullptr)));
    if (!cert || p != begin + der.size()) {
        ERR_clear_error(); // as X509FromDer: callers set the code that such bytes mean
        return nullptr;
    }
    ERR_clear_error(); // the public key that was not decoded
    return cert;
}

TEvpPkeyPtr PrivateKeyFromPkcs8(const PKCS8_PRIV_KEY_INFO* info)
{
    TEvpPkeyPtr key = DecodeWithPool(info);
    if (!key) {
        // Key types the providers cannot decode take OpenSSL's own way (engines, legacy methods).
        ERR_clear_error();
        key.reset(EVP_PKCS82PKEY(info));
    }
    return key;
}

} // namespace quillor::platform
