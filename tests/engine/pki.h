#pragma once
// A small PKI for verification tests: certificates issued by one another, revocation lists and
// detached CMS signatures, all made with OpenSSL.
#include "platform/ossl.h"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace quillor::test {

struct PkiCert {
    platform::EvpPkeyPtr key;
    platform::X509Ptr cert;
    std::string der;
};

struct PkiCertSpec {
    std::string commonName;
    long serial = 1;
    long notBefore = -10L * 24 * 3600; // seconds from now
    long notAfter = 365L * 24 * 3600;
    bool ca = false;
    bool rsa = false; // RSA-2048 (deterministic signatures) instead of P-256
};

// Self-signed when issuer is null.
PkiCert issueCert(const PkiCertSpec& spec, const PkiCert* issuer);

struct CrlEntry {
    long serial = 0;
    std::optional<int> reason; // none: no reason code extension
    std::time_t revokedAt = 0; // seconds since the epoch
};

// DER of a revocation list of the issuer.
std::string makeCrl(const PkiCert& issuer, const std::vector<CrlEntry>& entries,
    long thisUpdate = -24L * 3600, long nextUpdate = 7L * 24 * 3600);

// Detached DER CMS over data by the signer, with the signing-time attribute, carrying the
// signer's certificate and the extra ones.
std::string signDetachedCms(
    const PkiCert& signer, const std::string& data, const std::vector<const PkiCert*>& extra = {});
// A signed-data without any signer (a certificates-only message).
std::string certsOnlyCms(const PkiCert& cert);

// openssl cms -verify of a detached DER signature against a CA file (empty: -noverify).
bool opensslVerifies(
    const std::string& signatureDer, const std::string& data, const std::string& caFile = {});

} // namespace quillor::test
