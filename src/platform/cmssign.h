#pragma once
// Detached signing: a DER CMS signed-data without the content, carrying the signer's certificate
// only, no revocation lists, no S/MIME capabilities, and one signing-time attribute whose value
// is the given calendar fields written in the UTC form as they are.
#include "platform/ossl.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillor::platform {

struct TSigningTimeFields {
    int Year, Month, Day, Hour, Minute, Second;
};

// The hash of the certificate's own signature algorithm (null with CRYPT_E_UNKNOWN_ALGO when the
// algorithm, or its hash, is not known).
const EVP_MD* HashOfSignatureAlgorithm(const X509* cert);

// dataSha256, when given, is the SHA-256 of data worked out earlier: with a SHA-256 signer the
// data is then not read again. The signature is the same either way.
bool SignDetached(EVP_PKEY* key, X509* cert, const EVP_MD* md, std::string_view data,
    const TSigningTimeFields& signingTime, std::string& signatureDer,
    std::string_view dataSha256 = {});

} // namespace quillor::platform
