#pragma once
// A small PKI for verification tests: certificates issued by one another, revocation lists and
// detached CMS signatures, all made with OpenSSL.
#include "platform/ossl.h"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace quillor::test {

struct TPkiCert {
    platform::TEvpPkeyPtr Key;
    platform::TX509Ptr Cert;
    std::string Der;
};

struct TPkiCertSpec {
    std::string CommonName;
    long Serial = 1;
    long NotBefore = -10L * 24 * 3600; // seconds from now
    long NotAfter = 365L * 24 * 3600;
    bool Ca = false;
    bool Rsa = false; // RSA-2048 (deterministic signatures) instead of P-256
};

// Self-signed when issuer is null.
TPkiCert IssueCert(const TPkiCertSpec& spec, const TPkiCert* issuer);

struct TCrlEntry {
    long Serial = 0;
    std::optional<int> Reason; // none: no reason code extension
    std::time_t RevokedAt = 0; // seconds since the epoch
};

// DER of a revocation list of the issuer.
std::string MakeCrl(const TPkiCert& issuer, const std::vector<TCrlEntry>& entries,
    long thisUpdate = -24L * 3600, long nextUpdate = 7L * 24 * 3600);

// Detached DER CMS over data by the signer, with the signing-time attribute, carrying the
// signer's certificate and the extra ones.
std::string SignDetachedCms(const TPkiCert& signer, const std::string& data,
    const std::vector<const TPkiCert*>& extra = {});
// A signed-data without any signer (a certificates-only message).
std::string CertsOnlyCms(const TPkiCert& cert);

// openssl cms -verify of a detached DER signature against a CA file (empty: -noverify).
bool OpensslVerifies(
    const std::string& signatureDer, const std::string& data, const std::string& caFile = {});

} // namespace quillor::test
