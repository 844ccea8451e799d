#pragma once
// TEDInfo: the outcome of a signature verification, and the texts that explain a certificate's
// trust status.
#include <cstdint>
#include <string>

namespace quillor {

struct TEDInfo {
    bool Valid = false; // SignValid and CertValid both set
    bool SignValid = false; // the signature matches the text
    bool CertValid = false; // the signer's certificate is trusted and not revoked
    std::string CertTrustStatusErrorDescription;
    std::string CertTrustStatusInfoDescription;
    std::string SignatureValue; // Base64 of the signature value (Avest way only)
};

// Put into the information description when the Avest or CryptoService way accepts a signature.
inline constexpr const char* kVerifiedPreferredIssuerText
    = "Сертификат или цепочка сертификатов имеет предпочитаемого издателя";

// The texts of the set bits of a chain's error status, each followed by CR LF, or the unknown
// status text when none of the known bits is set.
std::string ChainErrorStatusText(std::uint32_t status);
// The same for the chain's information status.
std::string ChainInfoStatusText(std::uint32_t status);
// "Сертификат или подпись была отозвана." CR LF "Причина : " and the reason's text; empty for a
// code without a text.
std::string RevocationReasonText(int reasonCode);

} // namespace quillor
