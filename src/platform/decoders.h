#pragma once
// Decoding without OpenSSL 3.0's per-call set-up. That version builds a decoder context (every
// key manager and decoder of the providers, matched by name) for each key it decodes, which costs
// ten to twenty times the decoding itself; these functions set the contexts up once per process.
#include "platform/ossl.h"

#include <openssl/x509.h>
#include <string_view>

namespace quillor::platform {

// A DER certificate decoded for reading its fields: names, dates, serial, extensions, the encoded
// public key. Its public key is not decoded into a key object (X509_get0_pubkey gives null), so it
// cannot check signatures or stand in a signature; X509FromDer gives a certificate that can. Null
// when the bytes are not one certificate.
TX509Ptr X509FieldsFromDer(std::string_view der);

// The key of a decrypted PKCS #8 structure, as EVP_PKCS82PKEY gives it; null when it holds none,
// with OpenSSL's reason left in its error queue for the caller to take.
TEvpPkeyPtr PrivateKeyFromPkcs8(const PKCS8_PRIV_KEY_INFO* info);

} // namespace quillor::platform
