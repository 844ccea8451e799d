#pragma once
// RAII owners for the OpenSSL handles of the crypto provider layer, and the one way a failed
// OpenSSL call is reported: the code the callers want, with OpenSSL's own reason kept beside it.
#include "common/c_handle.h"

#include <cstdint>
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillor::platform {

template <typename T, auto Free> using TOsslPtr = TCHandle<T, Free>;

using TX509Ptr = TOsslPtr<X509, X509_free>;
using TEvpPkeyPtr = TOsslPtr<EVP_PKEY, EVP_PKEY_free>;
using TBioPtr = TOsslPtr<BIO, BIO_free_all>;
using TCmsPtr = TOsslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;

// Bytes OpenSSL allocated for the caller (i2d_* output, ASN1_STRING_to_UTF8); OPENSSL_free is a
// macro, so it gets a function to be named by.
inline void FreeOpenSslBytes(unsigned char* bytes)
{
    OPENSSL_free(bytes);
}
using TOsslBytes = TOsslPtr<unsigned char, FreeOpenSslBytes>;

// Parses a DER certificate; null when the bytes are not one (whole buffer must be consumed).
TX509Ptr X509FromDer(std::string_view der);
// The one reader of certificate files: the first PEM certificate, else the bytes as DER; null
// when they hold neither.
TX509Ptr X509FromPemOrDer(std::string_view bytes);
std::string X509ToDer(const X509* cert);

// The thread's OpenSSL error queue as one text, read at the moment of the failure and emptied:
// every entry as ERR_error_string_n writes it, "; " between; empty when the queue is.
std::string TakeOpenSslErrors();

// For a failed OpenSSL call: the thread's last error becomes code (what the callers turn into
// their error) and its reason "what: <the queue>" (for the debug log); returns false.
bool FailOpenSsl(std::uint32_t code, std::string_view what);

// For callers that throw: the message is what failed and, in parentheses, the queue's text.
class EOpenSslError : public std::runtime_error {
public:
    explicit EOpenSslError(const std::string& what);
};

} // namespace quillor::platform
