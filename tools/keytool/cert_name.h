#pragma once
// The name the agent shows for a certificate, for the key tool's listings.

#include <string>

namespace quillor::keytool {

// The certificate's display name as the agent gives it, or a note that the DER could not be read.
std::string CertificateDisplayName(const std::string& der);

} // namespace quillor::keytool
