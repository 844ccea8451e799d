// Attribute certificate import into the Avest store, and key generation through CryptoService.
#include "common/text.h"
#include "cryptoservice/cryptoservice.h"
#include "engine/simplesignverify.h"

#include <stdexcept>

namespace quillor {

// Logs in to the Avest library, hands it the certificate bytes unchanged and logs out again. It
// throws when the library is not usable.
void TSimpleSignVerify::ImportAvestAttrCertifite(const std::string& certificate)
{
    // Provider detection runs on demand here, because FIsAvestExists is read just below.
    if (!FIsAvestChecked) {
        GetCryptoProvidersType();
    }
    if (!FIsAvestExists || !IsAvestBound()) {
        throw std::runtime_error("Для импорта атрибутного сертификата необходимо установить "
                                 "криптопровайдер Avest CSP соответствующей версии.");
    }
    const auto& api = AvestApi();
    AvCmHandle session = 0;
    CheckAvCmResult("AvCmLogin", api.AvCmLogin(0, 0, &session, 4), session);
    // Declared after the login check, so it logs out only a checked session, and does so on every
    // way out, including an exception from the import.
    struct TLogout {
        const TAvCmEntryPoints& Api;
        AvCmHandle Session;
        ~TLogout() { Api.AvCmLogout(Session, 0); }
    } logout {api, session};
    CheckAvCmResult("AvCmImport",
        api.AvCmImport(session, 9, certificate.data(),
            static_cast<std::uint32_t>(certificate.size()), 0, 0, 0),
        session);
}

// The work is done by CreateIAPWithCS; its false return becomes an exception carrying its error
// text.
void TSimpleSignVerify::GenerateContactKeys(const std::string& subscriberInfo,
    std::string& certificateRequest, std::string& signPublicKey, std::string& crptPublicKey)
{
    // Both keys are emptied first, so values from an earlier call cannot pass for new ones.
    signPublicKey.clear();
    crptPublicKey.clear();
    std::string errorMessage;
    if (!CreateIAPWithCS(subscriberInfo, certificateRequest, signPublicKey, crptPublicKey,
            errorMessage, Utf8ToAnsi(CryptoServer), CryptoPort, CryptoSendTimeOut,
            CryptoReciveTimeOut)) {
        throw std::runtime_error(errorMessage);
    }
}

} // namespace quillor
