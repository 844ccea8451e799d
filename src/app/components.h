#pragma once
// The long-lived components the main window owns besides the listener and the log. Later
// subsystems add their component here and create it in CreateComponents (components.cpp).

#include "app/commands.h"
#include "app/update_checks.h"

#include <memory>

namespace quillor {

struct TSettings;
class TPasswordThrottle;
class TSimpleSignVerify;
class TSignED;

struct TAppComponents {
    // The certificate-list step of the command server.
    std::shared_ptr<ICertificateSource> CertificateSource;
    // The daily update gate's two checks.
    std::shared_ptr<IUpdateChecks> UpdateChecks;
    // The signing engine (SimpleSignVerify).
    std::shared_ptr<TSimpleSignVerify> SimpleSignVerify;
    // The signer chooser (SignED): silent, signing through SimpleSignVerify.
    std::shared_ptr<TSignED> SignED;
    // Wrong passwords slow further attempts on their key (the container signing commands).
    std::shared_ptr<TPasswordThrottle> PasswordThrottle;
};

class TFormMain;
// Creates the components with their settings; runs on the main thread before FormCreate.
void CreateComponents(TAppComponents& components, TFormMain& form);

} // namespace quillor
