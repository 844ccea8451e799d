/*
 * Has the agent's own engine read the DER and turns an exception into text, so a listing goes on
 * past one bad certificate.
 */
#include "cert_name.h"

#include "engine/simplesignverify.h"

#include <exception>

namespace quillor::keytool {

std::string CertificateDisplayName(const std::string& der)
{
    try {
        TSimpleSignVerify engine;
        TCertInfo info;
        engine.GetCertificateInfoFromStream(der, info);
        return info.CertName();
    } catch (const std::exception& e) {
        return std::string("(unreadable certificate: ") + e.what() + ")";
    }
}

} // namespace quillor::keytool
