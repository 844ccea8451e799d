/*
 * Builds certificates, revocation lists and CMS messages with OpenSSL and returns them as DER for
 * verification tests. IssueCert makes the keys and certificates that the other builders take as
 * issuer or signer, so a chain is made from its root downwards. OpensslVerifies gives an
 * independent verdict by running the openssl command on temporary files.
 */
#include "pki.h"

#include "support/testcerts.h"

#include <filesystem>
#include <openssl/asn1.h>
#include <openssl/x509v3.h>
#include <random>
#include <stdexcept>

namespace quillor::test {

namespace {

// The value uses OpenSSL's configuration syntax. The context supplies both certificates, since
// hash is computed from the subject's key and keyid is read from the issuer.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        throw std::runtime_error("extension");
    }
    // X509_add_ext stores a copy, so the original is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

} // namespace

// The issuer must already hold its key and certificate. With a null issuer the new certificate
// serves as its own issuer and is signed with its own key.
TPkiCert IssueCert(const TPkiCertSpec& spec, const TPkiCert* issuer)
{
    TPkiCert result;
    result.Key.reset(spec.Rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    result.Cert.reset(X509_new());
    X509* cert = result.Cert.get();
    // Versions are numbered from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), spec.Serial);
    // Both limits are offsets in seconds from now, so a negative NotAfter yields an expired
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), spec.NotBefore);
    X509_gmtime_adj(X509_getm_notAfter(cert), spec.NotAfter);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
        reinterpret_cast<const unsigned char*>(spec.CommonName.c_str()), -1, -1, 0);
    X509* issuerCert = issuer != nullptr ? issuer->Cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    // The key has to be set before the extensions, because the subject key identifier is a hash of
    // it.
    X509_set_pubkey(cert, result.Key.get());
    AddExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) {
        // This copies the issuer's subject key identifier, which the line above gives to each
        // certificate made here.
        AddExtension(cert, issuerCert, NID_authority_key_identifier, "keyid");
    }
    if (spec.Ca) {
        AddExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature,nonRepudiation");
    }
    EVP_PKEY* signingKey = issuer != nullptr ? issuer->Key.get() : result.Key.get();
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    if (X509_sign(cert, signingKey, EVP_sha256()) <= 0) {
        throw std::runtime_error("X509_sign");
    }
    result.Der = platform::X509ToDer(cert);
    return result;
}

std::string MakeCrl(
    const TPkiCert& issuer, const std::vector<TCrlEntry>& entries, long thisUpdate, long nextUpdate)
{
    platform::TOsslPtr<X509_CRL, X509_CRL_free> crl(X509_CRL_new());
    // Value 1 means a v2 list, the version that allows extensions such as the reason code.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.Cert.get()));
    // A null first argument makes OpenSSL allocate a new time. The set1 calls copy it, so one
    // holder can be reused for every date.
    platform::TOsslPtr<ASN1_TIME, ASN1_TIME_free> t(X509_gmtime_adj(nullptr, thisUpdate));
    X509_CRL_set1_lastUpdate(crl.get(), t.get());
    t.reset(X509_gmtime_adj(nullptr, nextUpdate));
    X509_CRL_set1_nextUpdate(crl.get(), t.get());
    for (const auto& entry : entries) {
        X509_REVOKED* revoked = X509_REVOKED_new();
        platform::TOsslPtr<ASN1_INTEGER, ASN1_INTEGER_free> serial(ASN1_INTEGER_new());
        ASN1_INTEGER_set(serial.get(), entry.Serial);
        X509_REVOKED_set_serialNumber(revoked, serial.get());
        t.reset(ASN1_TIME_set(nullptr, entry.RevokedAt));
        X509_REVOKED_set_revocationDate(revoked, t.get());
        if (entry.Reason) {
            platform::TOsslPtr<ASN1_ENUMERATED, ASN1_ENUMERATED_free> code(ASN1_ENUMERATED_new());
            ASN1_ENUMERATED_set(code.get(), *entry.Reason);
            X509_REVOKED_add1_ext_i2d(revoked, NID_crl_reason, code.get(), 0, 0);
        }
        // add0 hands the entry over to the list, so it is not freed here; the serial and date were
        // copied into it and stay with their holders.
        X509_CRL_add0_revoked(crl.get(), revoked);
    }
    // Sorting reorders the entries by serial and must precede signing, which covers their encoded
    // order.
    X509_CRL_sort(crl.get());
    X509_CRL_sign(crl.get(), issuer.Key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    const int n = i2d_X509_CRL(crl.get(), &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return bytes;
}

namespace {

// OpenSSL allocates the output buffer; it is copied into a string and then freed. An encoding
// failure throws instead of returning empty bytes.
std::string CmsToDer(CMS_ContentInfo* cms)
{
    unsigned char* der = nullptr;
    const int n = i2d_CMS_ContentInfo(cms, &der);
    if (n <= 0) {
        throw std::runtime_error("i2d_CMS_ContentInfo");
    }
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return bytes;
}

} // namespace

std::string SignDetachedCms(
    const TPkiCert& signer, const std::string& data, const std::vector<const TPkiCert*>& extra)
{
    STACK_OF(X509)* certs = sk_X509_new_null();
    for (const auto* cert : extra) {
        // The stack only borrows these certificates. sk_X509_free below frees the stack alone, and
        // the message keeps its own references.
        sk_X509_push(certs, cert->Cert.get());
    }
    platform::TBioPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    // Detached leaves the data out of the message, and binary prevents line ends from being
    // converted before hashing.
    platform::TCmsPtr cms(CMS_sign(signer.Cert.get(), signer.Key.get(), certs, in.get(),
        CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
    sk_X509_free(certs);
    if (!cms) {
        throw std::runtime_error("CMS_sign");
    }
    return CmsToDer(cms.get());
}

std::string CertsOnlyCms(const TPkiCert& cert)
{
    STACK_OF(X509)* certs = sk_X509_new_null();
    sk_X509_push(certs, cert.Cert.get());
    // With no signer or data, the partial flag leaves the structure open until CMS_final completes
    // it.
    platform::TCmsPtr cms(CMS_sign(nullptr, nullptr, certs, nullptr, CMS_PARTIAL));
    sk_X509_free(certs);
    if (!cms) {
        throw std::runtime_error("CMS_sign");
    }
    CMS_final(cms.get(), nullptr, nullptr, 0);
    return CmsToDer(cms.get());
}

bool OpensslVerifies(
    const std::string& signatureDer, const std::string& data, const std::string& caFile)
{
    std::random_device rd;
    // The random number keeps parallel runs from sharing a directory.
    const auto dir
        = std::filesystem::temp_directory_path() / ("quillor-cms-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    WriteTempFile(dir / "sig.der", signatureDer);
    WriteTempFile(dir / "data.bin", data);
    // Without a CA file, -noverify skips only the check of the signer's certificate; the signature
    // over the data is still checked.
    std::string command = "openssl cms -verify -binary -inform DER -in '"
        + (dir / "sig.der").string() + "' -content '" + (dir / "data.bin").string()
        + "' -out /dev/null "
        + (caFile.empty() ? std::string("-noverify") : "-CAfile '" + caFile + "'") + " 2>/dev/null";
    const auto [code, output] = Run(command);
    std::error_code ec;
    // The error_code form does not throw, so a failed cleanup cannot hide the verdict.
    std::filesystem::remove_all(dir, ec);
    return code == 0;
}

} // namespace quillor::test
