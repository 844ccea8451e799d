#include "platform/cmssign.h"

#include "platform/lasterror.h"

#include <algorithm>
#include <cstdio>
#include <openssl/objects.h>

namespace quillor::platform {

namespace {

// UTCTime for the years 1950 to 2049, GeneralizedTime otherwise, as the platform's encoder does.
TOsslPtr<ASN1_TIME, ASN1_TIME_free> EncodeSigningTime(const TSigningTimeFields& t)
{
    char text[32];
    if (t.Year >= 1950 && t.Year < 2050) {
        std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", t.Year % 100, t.Month, t.Day,
            t.Hour, t.Minute, t.Second);
    } else {
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", t.Year, t.Month, t.Day,
            t.Hour, t.Minute, t.Second);
    }
    TOsslPtr<ASN1_TIME, ASN1_TIME_free> time(ASN1_TIME_new());
    if (!time || ASN1_TIME_set_string(time.get(), text) != 1) {
        return nullptr;
    }
    return time;
}

// What CMS_final does for binary content, without its copy through a 1 KiB line buffer: the
// content goes straight into the digest chain in large pieces, then the signer infos are
// completed.
bool DigestContent(CMS_ContentInfo* cms, std::string_view data)
{
    TBioPtr chain(CMS_dataInit(cms, nullptr));
    if (!chain) {
        return false;
    }
    constexpr std::size_t kPiece = std::size_t(1) << 30; // BIO_write takes an int
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), kPiece);
        if (BIO_write(chain.get(), data.data(), static_cast<int>(n)) != static_cast<int>(n)) {
            return false;
        }
        data.remove_prefix(n);
    }
    (void)BIO_flush(chain.get());
    return CMS_dataFinal(cms, chain.get()) == 1;
}

// What CMS_dataFinal does for the signer when the content's digest is known already: the
// message-digest and content-type attributes, then the signature over the attributes. The content
// chain is still set up, for the version it settles, but nothing goes through it.
bool FinishWithDigest(CMS_ContentInfo* cms, CMS_SignerInfo* si, std::string_view digest)
{
    TBioPtr chain(CMS_dataInit(cms, nullptr));
    return chain
        && CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING,
               digest.data(), static_cast<int>(digest.size()))
        == 1
        && CMS_signed_add1_attr_by_NID(
               si, NID_pkcs9_contentType, V_ASN1_OBJECT, CMS_get0_eContentType(cms), -1)
        == 1
        && CMS_SignerInfo_sign(si) == 1;
}

} // namespace

const EVP_MD* HashOfSignatureAlgorithm(const X509* cert)
{
    int mdNid = NID_undef;
    int pkeyNid = NID_undef;
    if (OBJ_find_sigid_algs(X509_get_signature_nid(cert), &mdNid, &pkeyNid) != 1
        || mdNid == NID_undef) {
        SetLastErrorCode(CRYPT_E_UNKNOWN_ALGO);
        return nullptr;
    }
    const EVP_MD* md = EVP_get_digestbynid(mdNid);
    if (md == nullptr) {
        SetLastErrorCode(CRYPT_E_UNKNOWN_ALGO);
    }
    return md;
}

bool SignDetached(EVP_PKEY* key, X509* cert, const EVP_MD* md, std::string_view data,
    const TSigningTimeFields& signingTime, std::string& signatureDer, std::string_view dataSha256)
{
    constexpr unsigned kFlags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP | CMS_PARTIAL;
    if (X509_check_private_key(cert, key) != 1) {
        return FailOpenSsl(NTE_BAD_KEY, "X509_check_private_key");
    }
    TCmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, kFlags));
    if (!cms) {
        return FailOpenSsl(NTE_FAIL, "CMS_sign");
    }
    CMS_SignerInfo* si = CMS_add1_signer(cms.get(), cert, key, md, kFlags);
    if (si == nullptr) {
        return FailOpenSsl(NTE_BAD_ALGID, "CMS_add1_signer");
    }
    auto time = EncodeSigningTime(signingTime);
    if (!time
        || CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, time->type, time.get(), -1)
            != 1) {
        return FailOpenSsl(NTE_BAD_DATA, "signing-time attribute");
    }
    const bool digestKnown = EVP_MD_get_type(md) == NID_sha256 && dataSha256.size() == 32;
    if (!(digestKnown ? FinishWithDigest(cms.get(), si, dataSha256)
                      : DigestContent(cms.get(), data))) {
        return FailOpenSsl(
            NTE_FAIL, digestKnown ? "signing the known digest" : "digesting the content");
    }
    unsigned char* der = nullptr;
    const int n = i2d_CMS_ContentInfo(cms.get(), &der);
    const TOsslBytes owner(der);
    if (n <= 0) {
        return FailOpenSsl(NTE_FAIL, "i2d_CMS_ContentInfo");
    }
    signatureDer.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    return true;
}

} // namespace quillor::platform
