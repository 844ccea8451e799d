/*
 * Makes a detached CMS signature with OpenSSL from a key and a certificate stored in files.
 * SignWithContainerKey reads both files, turns the encrypted key into a plain PKCS #8 structure
 * and then into an EVP_PKEY, and hands it to CmsSign. CmsSign needs only the two handles, so a key
 * that comes from elsewhere can use it as well. Failed checks throw std::runtime_error, and the
 * TPtr owners release the handles on the way out.
 */
#include "ref_sign.h"

#include <ctime>
#include <fstream>
#include <iterator>
#include <openssl/cms.h>
#include <openssl/pkcs12.h>
#include <stdexcept>

namespace quillor::bench {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string CmsSign(X509* cert, EVP_PKEY* key, std::string_view data)
{
    // CMS_PARTIAL leaves the structure open, so that the signer and the signing time can be added
    // before CMS_final signs. CMS_BINARY keeps the data from being converted as text, which would
    // change the digest.
    constexpr unsigned kFlags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP | CMS_PARTIAL;
    // The BIO reads the caller's memory in place, so data must stay alive until CMS_final returns.
    TPtr<BIO, BIO_free> in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    TPtr<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        CMS_sign(nullptr, nullptr, nullptr, nullptr, kFlags));
    // The signer belongs to cms and is freed with it, hence the plain pointer.
    CMS_SignerInfo* si = CMS_add1_signer(cms.get(), cert, key, EVP_sha256(), kFlags);
    TPtr<ASN1_TIME, ASN1_TIME_free> now(ASN1_TIME_set(nullptr, std::time(nullptr)));
    if (si == nullptr
        || CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, now->type, now.get(), -1) != 1
        || CMS_final(cms.get(), in.get(), nullptr, kFlags) != 1) {
        throw std::runtime_error("signing failed");
    }
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output buffer itself, which is why it is freed here
    // after the copy.
    const int n = i2d_CMS_ContentInfo(cms.get(), &der);
    std::string signature(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return signature;
}

std::string SignWithContainerKey(const std::string& keyFile, const std::string& certFile,
    const std::string& password, std::string_view data)
{
    const std::string keyDer = ReadFile(keyFile);
    const std::string certDer = ReadFile(certFile);
    // The d2i call advances the pointer it is given, so it gets a separate variable.
    auto p = reinterpret_cast<const unsigned char*>(keyDer.data());
    TPtr<X509_SIG, X509_SIG_free> encrypted(
        d2i_X509_SIG(nullptr, &p, static_cast<long>(keyDer.size())));
    if (!encrypted) {
        throw std::runtime_error("the key is not an encrypted PKCS #8 structure");
    }
    TPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
        PKCS8_decrypt(encrypted.get(), password.data(), static_cast<int>(password.size())));
    if (!info) {
        throw std::runtime_error("the key does not decrypt");
    }
    TPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_PKCS82PKEY(info.get()));
    auto c = reinterpret_cast<const unsigned char*>(certDer.data());
    TPtr<X509, X509_free> cert(d2i_X509(nullptr, &c, static_cast<long>(certDer.size())));
    if (!key || !cert) {
        throw std::runtime_error("bad key or certificate");
    }
    return CmsSign(cert.get(), key.get(), data);
}

} // namespace quillor::bench
