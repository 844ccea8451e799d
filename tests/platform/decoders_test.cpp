/*
 * Checks the platform's certificate and private-key decoders against OpenSSL's own results, on
 * keys made afresh in the tests. Keys supplies an RSA, a P-256 and an Ed25519 key, in that order,
 * and the tests pick keys by index from it. The first test wraps the keys in self-signed
 * certificates and compares a decode that leaves the key object out with a full one. The other two
 * turn the keys into PKCS#8 structures and decode them back, first in turn and then on four
 * threads. OpenSSL's error queue is shared by the calls of a thread, so it is cleared where an
 * expected failure could colour a later check.
 */
#include "platform/decoders.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <string>
#include <thread>
#include <vector>

namespace quillor::platform {
namespace {

// Gives the encoded public-key field as the certificate holds it, so it also works where no key
// object was built. With a null out pointer i2d allocates the buffer itself, which is why it is
// released with OPENSSL_free; a result of zero or less gives an empty string.
std::string Spki(X509* cert)
{
    unsigned char* out = nullptr;
    const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &out);
    std::string bytes(reinterpret_cast<char*>(out), n > 0 ? static_cast<std::size_t>(n) : 0);
    OPENSSL_free(out);
    return bytes;
}

// Builds a self-signed certificate, valid for an hour, with a non-ASCII subject and a critical key
// usage. The signature covers the other fields, so signing has to be the last change before
// encoding.
std::string certificate(EVP_PKEY* key)
{
    TX509Ptr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1234);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
        reinterpret_cast<const unsigned char*>("Проверка"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key);
    X509V3_CTX ctx;
    // The context is an uninitialised local, and no configuration stands behind the extension
    // text, so its database pointer is set to null before use.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    TOsslPtr<X509_EXTENSION, X509_EXTENSION_free> usage(
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "critical,digitalSignature"));
    // X509_add_ext stores a copy, so usage still owns and frees its own extension.
    X509_add_ext(cert.get(), usage.get(), -1);
    // Ed25519 hashes inside its own signature scheme and OpenSSL takes no separate digest for it:
    // the digest must be null there, while RSA and EC keys sign over SHA-256.
    const bool digestInSignature = EVP_PKEY_get_id(key) != EVP_PKEY_ED25519;
    X509_sign(cert.get(), key, digestInSignature ? EVP_sha256() : nullptr);
    return X509ToDer(cert.get());
}

// Makes new keys on each call, so a test that compares keys must hold on to one result. Index 0 is
// RSA, 1 is P-256 and 2 is Ed25519.
std::vector<TEvpPkeyPtr> Keys()
{
    std::vector<TEvpPkeyPtr> result;
    result.emplace_back(EVP_RSA_gen(2048));
    result.emplace_back(EVP_EC_gen("P-256"));
    result.emplace_back(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    return result;
}

using TInfoPtr = TOsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

TEST(Decoders, CertificateFieldsAreTheSameWithoutTheKeyObject)
{
    for (const auto& key : Keys()) {
        const std::string bytes = certificate(key.get());
        const auto full = X509FromDer(bytes);
        const auto fields = X509FieldsFromDer(bytes);
        ASSERT_TRUE(full && fields);
        EXPECT_EQ(X509_get0_pubkey(fields.get()), nullptr);
        // Asking for the key that was left out may queue an error. It is dropped here so that the
        // check at the end of the loop speaks for the calls that follow.
        ERR_clear_error();
        EXPECT_NE(X509_get0_pubkey(full.get()), nullptr);
        EXPECT_EQ(X509_cmp(full.get(), fields.get()), 0);
        EXPECT_EQ(
            X509_NAME_cmp(X509_get_subject_name(full.get()), X509_get_subject_name(fields.get())),
            0);
        EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(fields.get())), 0x1234);
        EXPECT_EQ(X509_get_key_usage(fields.get()), X509_get_key_usage(full.get()));
        EXPECT_EQ(Spki(fields.get()), Spki(full.get()));
        // Encoding again must give the input byte for byte, as the signature and the digests below
        // depend on the exact bytes.
        EXPECT_EQ(X509ToDer(fields.get()), bytes);
        unsigned char a[EVP_MAX_MD_SIZE];
        unsigned char b[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        unsigned m = 0;
        ASSERT_EQ(X509_digest(fields.get(), EVP_sha256(), a, &n), 1);
        ASSERT_EQ(X509_digest(full.get(), EVP_sha256(), b, &m), 1);
        EXPECT_EQ(
            std::string(reinterpret_cast<char*>(a), n), std::string(reinterpret_cast<char*>(b), m));
        // Nothing since the clearing above may have left an error, or a later reader of the queue
        // could take it for the reason of its own failure.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }

    // The temporary vector lives until the end of this statement, so the raw key pointer stays
    // valid while the certificate is made.
    const std::string bytes = certificate(Keys()[1].get());
    // Empty input, a short fragment, a certificate without its last byte and one with a byte too
    // many. The last shows that a decoder must use up its whole input, not just find a certificate
    // at the start.
    for (const std::string& bad : {std::string(), std::string("\x30\x03\x02\x01\x01", 5),
             bytes.substr(0, bytes.size() - 1), bytes + std::string(1, '\0')}) {
        EXPECT_EQ(X509FieldsFromDer(bad), nullptr) << bad.size();
        EXPECT_EQ(X509FromDer(bad), nullptr) << bad.size();
    }
}

TEST(Decoders, PrivateKeysDecodeAsOpenSslDecodesThemAgainAndAgain)
{
    const auto all = Keys();
    std::vector<TInfoPtr> infos;
    for (const auto& key : all) {
        infos.emplace_back(EVP_PKEY2PKCS8(key.get()));
        ASSERT_TRUE(infos.back());
    }
    // Types in turn, so that every pooled decoder is used again after another type's.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto key = PrivateKeyFromPkcs8(infos[i].get());
            ASSERT_TRUE(key) << i;
            // EVP_PKEY_eq gives 1 for equal keys but 0 or a negative number otherwise, so the
            // result is compared with 1 and not taken as a truth value.
            EXPECT_EQ(EVP_PKEY_eq(key.get(), all[i].get()), 1) << i;
            const TEvpPkeyPtr reference(EVP_PKCS82PKEY(infos[i].get()));
            EXPECT_EQ(EVP_PKEY_get_id(key.get()), EVP_PKEY_get_id(reference.get()));
            EXPECT_EQ(EVP_PKEY_get_bits(key.get()), EVP_PKEY_get_bits(reference.get()));
        }
    }

    // An algorithm no one decodes, and an RSA structure whose key is not one: null, as OpenSSL's
    // own function gives, with its reason queued, and the next good key still decodes.
    TInfoPtr unknown(PKCS8_PRIV_KEY_INFO_new());
    static const unsigned char kJunk[] = {0x04, 0x02, 0x01, 0x02};
    // On success the structure takes over the object and the key bytes and frees them later, hence
    // a heap copy of the static array.
    ASSERT_EQ(PKCS8_pkey_set0(unknown.get(), OBJ_txt2obj("1.2.3.4.5", 1), 0, V_ASN1_NULL, nullptr,
                  static_cast<unsigned char*>(OPENSSL_memdup(kJunk, sizeof kJunk)), sizeof kJunk),
        1);
    TInfoPtr brokenRsa(PKCS8_PRIV_KEY_INFO_new());
    ASSERT_EQ(
        PKCS8_pkey_set0(brokenRsa.get(), OBJ_nid2obj(NID_rsaEncryption), 0, V_ASN1_NULL, nullptr,
            static_cast<unsigned char*>(OPENSSL_memdup(kJunk, sizeof kJunk)), sizeof kJunk),
        1);
    for (const auto* info : {unknown.get(), brokenRsa.get()}) {
        EXPECT_EQ(PrivateKeyFromPkcs8(info), nullptr);
        EXPECT_FALSE(TakeOpenSslErrors().empty()); // OpenSSL's reason, left for the caller
        EXPECT_EQ(TEvpPkeyPtr(EVP_PKCS82PKEY(info)), nullptr);
        // The reference call queues errors too. Left there, they would satisfy the reason check of
        // the next structure even if its decoder had queued nothing.
        ERR_clear_error();
    }
    // An RSA key, because the structure that failed last named the same algorithm.
    const auto after = PrivateKeyFromPkcs8(infos[0].get());
    ASSERT_TRUE(after);
    EXPECT_EQ(EVP_PKEY_eq(after.get(), all[0].get()), 1);
}

TEST(Decoders, KeysDecodeOnManyThreadsAtOnce)
{
    const auto all = Keys();
    std::vector<TInfoPtr> infos;
    for (const auto& key : all) {
        infos.emplace_back(EVP_PKEY2PKCS8(key.get()));
    }
    // One counter for each thread, sized before the threads start, so they write to separate
    // elements and need no lock.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                // The starting point is shifted by the thread number: thread 0 takes keys 0, 1, 2
                // and thread 1 takes 1, 2, 0. Thread 3 starts at 3 % 3 = 0 like thread 0, so one
                // type is also decoded by two threads over the same sequence. Thirty rounds give
                // ten decodes of each key per thread.
                const std::size_t k = (t + static_cast<std::size_t>(i)) % all.size();
                const auto key = PrivateKeyFromPkcs8(infos[k].get());
                if (!key || EVP_PKEY_eq(key.get(), all[k].get()) != 1) {
                    ++wrong[t];
                }
            }
        });
    }
    // The counters may be read only after the joins, which also keep the captured locals alive for
    // as long as the threads use them.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

} // namespace
} // namespace quillor::platform
