#pragma once
// quillor-keys tokens / import --token: PKCS #11 modules, their tokens and keys.
#include "platform/ossl.h"

#include <functional>
#include <optional>
#include <string>

namespace quillor::keytool {

// tokens: every module (p11-kit's and the providers file's), whether it loads, its present tokens
// and the keys on them with their certificates, named as the agent names them.
int ListTokens();

// import FILE.p12 NAME --token LABEL [--module NAME]: writes the key and its certificate onto the
// token with that label (of the named module, else of the first module that has it) with the label
// NAME and one CKA_ID. The PIN is read from the environment variable pinEnv, or asked for on the
// terminal. Throws std::runtime_error with the reason on failure.
void ImportToToken(EVP_PKEY* key, X509* cert, const std::string& name, const std::string& token,
    const std::optional<std::string>& module, const std::function<std::string()>& readPin);

} // namespace quillor::keytool
