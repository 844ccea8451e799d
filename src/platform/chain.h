#pragma once
// Certificate chains as the platform's chain engines build them: trust anchors, intermediate
// certificates, cached revocation lists, and the result as the trust error and information
// status bits of the CryptoAPI chain structures.
//
// Where the engines look:
//   current user: the system's trusted roots plus the user's "ROOT" store folder; intermediates
//                 from the user's "CA" store folder and the certificates that came with the
//                 checked one; cached revocation lists in <user data>/store/CRL.
//   local machine: the system's trusted roots (and the revocation lists beside them) only, plus
//                 the certificates that came with the checked one.
#include "platform/ossl.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <vector>

namespace quillor::platform {

// Trust error status bits.
inline constexpr std::uint32_t CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
inline constexpr std::uint32_t CERT_TRUST_IS_NOT_TIME_NESTED = 0x00000002;
inline constexpr std::uint32_t CERT_TRUST_IS_REVOKED = 0x00000004;
inline constexpr std::uint32_t CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
inline constexpr std::uint32_t CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x00000010;
inline constexpr std::uint32_t CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
inline constexpr std::uint32_t CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x00000040;
inline constexpr std::uint32_t CERT_TRUST_IS_CYCLIC = 0x00000080;
inline constexpr std::uint32_t CERT_TRUST_INVALID_EXTENSION = 0x00000100;
inline constexpr std::uint32_t CERT_TRUST_INVALID_POLICY_CONSTRAINTS = 0x00000200;
inline constexpr std::uint32_t CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x00000400;
inline constexpr std::uint32_t CERT_TRUST_INVALID_NAME_CONSTRAINTS = 0x00000800;
inline constexpr std::uint32_t CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT = 0x00001000;
inline constexpr std::uint32_t CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT = 0x00002000;
inline constexpr std::uint32_t CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT = 0x00004000;
inline constexpr std::uint32_t CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT = 0x00008000;
inline constexpr std::uint32_t CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;
inline constexpr std::uint32_t CERT_TRUST_IS_OFFLINE_REVOCATION = 0x01000000;
inline constexpr std::uint32_t CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY = 0x02000000;
inline constexpr std::uint32_t CERT_TRUST_IS_EXPLICIT_DISTRUST = 0x04000000;
inline constexpr std::uint32_t CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT = 0x08000000;
// A verification failure that has no bit of its own (not one of the table's bits, so it is
// reported as an unknown status and never as a valid chain).
inline constexpr std::uint32_t CERT_TRUST_OTHER_ERROR = 0x00100000;

// Trust information status bits.
inline constexpr std::uint32_t CERT_TRUST_HAS_EXACT_MATCH_ISSUER = 0x00000001;
inline constexpr std::uint32_t CERT_TRUST_HAS_KEY_MATCH_ISSUER = 0x00000002;
inline constexpr std::uint32_t CERT_TRUST_HAS_NAME_MATCH_ISSUER = 0x00000004;
inline constexpr std::uint32_t CERT_TRUST_IS_SELF_SIGNED = 0x00000008;
inline constexpr std::uint32_t CERT_TRUST_HAS_PREFERRED_ISSUER = 0x00000100;
inline constexpr std::uint32_t CERT_TRUST_IS_COMPLETE_CHAIN = 0x00010000;

// Chain flags.
inline constexpr std::uint32_t CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
inline constexpr std::uint32_t CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY = 0x80000000;

enum class TChainEngineKind { CurrentUser, LocalMachine };

struct TChainTrustStatus {
    std::uint32_t ErrorStatus = 0;
    std::uint32_t InfoStatus = 0;
};

// The system's trusted roots: OpenSSL's default locations unless a file or folder of PEM
// certificates is set here (an empty path restores the default).
void SetSystemTrustedRoots(std::filesystem::path location);
// <user data>/store/CRL: the current user's cached revocation lists (DER or PEM).
std::filesystem::path UserCrlCacheFolder();

// Builds and checks the chain of a certificate at a time (0: now, seconds since the epoch),
// with CERT_CHAIN_REVOCATION_CHECK_CHAIN for a revocation check of every certificate against
// the cached lists. `extra` are certificates that came with it (a message's certificates).
// False with the last error set only when the chain cannot be built at all.
bool GetCertificateChain(TChainEngineKind engine, const X509* cert,
    const std::vector<const X509*>& extra, std::time_t validationTime, std::uint32_t flags,
    TChainTrustStatus& status);

// The bits an OpenSSL verification error maps onto.
std::uint32_t TrustErrorBitsOf(int x509VerifyError);

} // namespace quillor::platform
