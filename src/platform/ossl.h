#pragma once
// RAII owners for the OpenSSL handles of the crypto provider layer.
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <string_view>

namespace quillor::platform {

template <auto Free> struct OsslDeleter {
    template <typename T> void operator()(T* p) const { Free(p); }
};
template <typename T, auto Free> using OsslPtr = std::unique_ptr<T, OsslDeleter<Free>>;

using X509Ptr = OsslPtr<X509, X509_free>;
using EvpPkeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = OsslPtr<BIO, BIO_free_all>;
using CmsPtr = OsslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;

// Parses a DER certificate; null when the bytes are not one (whole buffer must be consumed).
X509Ptr x509FromDer(std::string_view der);
std::string x509ToDer(const X509* cert);

} // namespace quillor::platform
