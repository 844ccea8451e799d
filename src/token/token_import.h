#pragma once
// Writing a key and its certificate onto a token (the key tool).
#include "platform/ossl.h"
#include "token/token_modules.h"

#include <string>
#include <string_view>

namespace quillor::token {

// Writes the private key and the certificate onto the token with that label as one key: both get
// the label and one fresh CKA_ID (returned in idHex). Logs in with the PIN for the writing and out
// after it. False with the last error set: SCARD_E_NO_SMARTCARD (no such token), NTE_EXISTS (the
// token has a key of that label), a wrong PIN's code, or the module's failure.
bool ImportToToken(TLoadedModule& module, std::string_view tokenLabel, std::string_view pin,
    EVP_PKEY* key, X509* cert, std::string_view label, std::string& idHex);

} // namespace quillor::token
