#pragma once
// Reading and checking detached signed messages (CMS signed-data) as the platform's message
// functions do. Failures return false (or -1) with the last error set.
#include "platform/certdecode.h"
#include "platform/ossl.h"

#include <string>
#include <string_view>
#include <vector>

namespace quillor::platform {

// Number of signers of a DER signed message; -1 with CRYPT_E_ASN1_BADTAG when the bytes are not
// one.
int MessageSignerCount(std::string_view der);

// Opens a signed message given in DER or in Base64 of DER.
bool OpenSignedMessage(std::string_view blob, TCmsPtr& message);

// The first signer's signing-time attribute: the last attribute of that type that has a value
// wins. present is false without one.
bool FirstSignerSigningTime(CMS_ContentInfo* message, bool& present, TUtcFields& fields);

// Checks the first signer's signature over the detached content. The signer's certificate must
// come with the message (CRYPT_E_SIGNER_NOT_FOUND otherwise); a signature that does not match
// the content fails with CRYPT_E_HASH_VALUE (signed attributes) or NTE_BAD_SIGNATURE.
bool VerifyDetachedSignature(CMS_ContentInfo* message, std::string_view content, TX509Ptr& signer);

// The certificates that came with the message.
std::vector<TX509Ptr> MessageCertificates(CMS_ContentInfo* message);

} // namespace quillor::platform
