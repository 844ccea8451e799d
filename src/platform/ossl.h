#pragma once
// RAII owners for the OpenSSL handles of the crypto provider layer.
#include "common/c_handle.h"

#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <string_view>

namespace quillor::platform {

template <typename T, auto Free> using OsslPtr = TCHandle<T, Free>;

using X509Ptr = OsslPtr<X509, X509_free>;
using EvpPkeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = OsslPtr<BIO, BIO_free_all>;
using CmsPtr = OsslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;

// Bytes OpenSSL allocated for the caller (i2d_* output, ASN1_STRING_to_UTF8); OPENSSL_free is a
// macro, so it gets a function to be named by.
inline void freeOpenSslBytes(unsigned char* bytes)
{
    OPENSSL_free(bytes);
}
using OsslBytes = OsslPtr<unsigned char, freeOpenSslBytes>;

// Parses a DER certificate; null when the bytes are not one (whole buffer must be consumed).
X509Ptr x509FromDer(std::string_view der);
// The one reader of certificate files: the first PEM certificate, else the bytes as DER; null
// when they hold neither.
X509Ptr x509FromPemOrDer(std::string_view bytes);
std::string x509ToDer(const X509* cert);

} // namespace quillor::platform
