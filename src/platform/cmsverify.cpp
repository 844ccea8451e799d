/*
 * Opens CMS signed-data messages and checks the first signer's signature over content held outside
 * the message. A caller gets a parsed message from OpenSignedMessage and hands that same object to
 * the signing-time, verification and certificate functions, while MessageSignerCount parses its
 * own bytes. Verification finds the signer's certificate but does not judge its trust.
 */
#include "platform/cmsverify.h"

#include "platform/lasterror.h"

#include <ctime>
#include <openssl/err.h>
#include <openssl/objects.h>

namespace quillor::platform {

namespace {

inline constexpr std::uint32_t NTE_BAD_SIGNATURE = 0x80090006;
inline constexpr std::uint32_t CRYPT_E_HASH_VALUE = 0x80091007;
inline constexpr std::uint32_t CRYPT_E_SIGNER_NOT_FOUND = 0x8009100E;

TCmsPtr ParseDer(std::string_view der)
{
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    TCmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error(); // a probe: the caller tries Base64 next, then reports the bytes as bad
    // Other CMS types, such as enveloped data, parse just as well, so they are turned into a
    // failed parse here.
    if (cms && OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        cms.reset();
    }
    return cms;
}

std::string DecodeBase64(std::string_view text)
{
    std::string clean;
    for (const char c : text) {
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') {
            clean.push_back(c);
        }
    }
    if (clean.empty() || clean.size() % 4 != 0) {
        return {};
    }
    std::string out(clean.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) {
        return {};
    }
    // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives n = 3, and its two '=' signs
    // bring the size down to 1.
    std::size_t size = static_cast<std::size_t>(n);
    for (auto it = clean.rbegin(); it != clean.rend() && *it == '='; ++it) {
        --size;
    }
    out.resize(size);
    return out;
}

} // namespace

// Takes DER only, without a Base64 attempt. A message without signers gives 0, not -1.
int MessageSignerCount(std::string_view der)
{
    auto cms = ParseDer(der);
    if (!cms) {
        SetLastErrorCode(CRYPT_E_ASN1_BADTAG);
        return -1;
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    return signers != nullptr ? sk_CMS_SignerInfo_num(signers) : 0;
}

bool OpenSignedMessage(std::string_view blob, TCmsPtr& message)
{
    // Base64 of a DER sequence starts with 'M' (0x4D) where DER itself has 0x30, so the first
    // parse fails on such text and the second attempt follows.
    message = ParseDer(blob);
    if (!message) {
        if (const auto der = DecodeBase64(blob); !der.empty()) {
            message = ParseDer(der);
        }
    }
    return message ? true : Fail(CRYPT_E_ASN1_BADTAG);
}

bool FirstSignerSigningTime(CMS_ContentInfo* message, bool& present, TUtcFields& fields)
{
    present = false;
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(message);
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) < 1) {
        return Fail(CRYPT_E_SIGNER_NOT_FOUND);
    }
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    for (int i = 0; i < CMS_signed_get_attr_count(signer); ++i) {
        X509_ATTRIBUTE* attr = CMS_signed_get_attr(signer, i);
        if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attr)) != NID_pkcs9_signingTime
            || X509_ATTRIBUTE_count(attr) < 1) {
            continue;
        }
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
        if (value == nullptr
            || (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME)) {
            return Fail(CRYPT_E_BAD_ENCODE);
        }
        if (!Asn1TimeFields(reinterpret_cast<const ASN1_TIME*>(value->value.asn1_string), fields)) {
            return false; // CRYPT_E_BAD_ENCODE with OpenSSL's reason
        }
        present = true;
    }
    return true;
}

bool VerifyDetachedSignature(CMS_ContentInfo* message, std::string_view content, TX509Ptr& signer)
{
    signer.reset();
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(message);
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) < 1) {
        return Fail(CRYPT_E_SIGNER_NOT_FOUND);
    }
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(signers, 0);
    X509* found = nullptr;
    STACK_OF(X509)* certs = CMS_get1_certs(message);
    for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
        if (CMS_SignerInfo_cert_cmp(info, sk_X509_value(certs, i)) == 0) {
            found = sk_X509_value(certs, i);
            // certs holds its own references and is freed below, so the match needs one more to
            // outlive it.
            X509_up_ref(found);
            break;
        }
    }
    sk_X509_pop_free(certs, X509_free);
    if (found == nullptr) {
        return Fail(CRYPT_E_SIGNER_NOT_FOUND);
    }
    // Handed over before the signature is checked, so the caller has the certificate even when the
    // check fails.
    signer.reset(found);

    // The signature over the signed attributes (or over the content without them).
    if (CMS_signed_get_attr_count(info) > 0) {
        // With signed attributes the check has two halves: the signature covers the attributes,
        // and their message-digest attribute covers the content. CMS_SignerInfo_verify needs the
        // signer's public key, which comes from the certificate set here.
        CMS_SignerInfo_set1_signer_cert(info, found);
        if (CMS_SignerInfo_verify(info) != 1) {
            return FailOpenSsl(NTE_BAD_SIGNATURE, "CMS_SignerInfo_verify");
        }
        TBioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        TBioPtr chain(CMS_dataInit(message, data.get()));
        if (!chain) {
            return FailOpenSsl(NTE_BAD_SIGNATURE, "CMS_dataInit");
        }
        (void)data.release(); // now owned by the chain
        char buffer[4096];
        // Reading drives the content through the chain's digest, which must be complete before it
        // is compared; the bytes themselves are dropped.
        while (BIO_read(chain.get(), buffer, sizeof buffer) > 0) { }
        return CMS_SignerInfo_verify_content(info, chain.get()) == 1
            ? true
            : FailOpenSsl(CRYPT_E_HASH_VALUE, "CMS_SignerInfo_verify_content");
    }
    TBioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // CMS_NO_SIGNER_CERT_VERIFY leaves out chain building, for which no trust store is passed.
    const int flags = CMS_DETACHED | CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY;
    return CMS_verify(message, nullptr, nullptr, data.get(), nullptr, flags) == 1
        ? true
        : FailOpenSsl(NTE_BAD_SIGNATURE, "CMS_verify");
}

std::vector<TX509Ptr> MessageCertificates(CMS_ContentInfo* message)
{
    std::vector<TX509Ptr> result;
    // Null when the message carries no certificates; the loop and the free accept that, and the
    // result is empty.
    STACK_OF(X509)* certs = CMS_get1_certs(message);
    for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
        X509* cert = sk_X509_value(certs, i);
        X509_up_ref(cert);
        result.emplace_back(cert);
    }
    sk_X509_pop_free(certs, X509_free);
    return result;
}

} // namespace quillor::platform
