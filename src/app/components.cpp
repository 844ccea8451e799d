#include "app/components.h"

#include "app/commands/engine_commands.h"
#include "app/form_main.h"
#include "app/password_throttle.h"
#include "app/update_glue.h"
#include "signer/signed.h"

namespace quillor {

void CreateComponents(TAppComponents& components, TFormMain& form)
{
    // One engine serves the commands, the certificate-list step and the signer selection.
    components.SimpleSignVerify = CreateSimpleSignVerify();
    components.CertificateSource
        = std::make_shared<TEngineCertificateSource>(components.SimpleSignVerify);
    components.UpdateChecks = std::make_shared<TAppUpdateChecks>(form);
    components.SignED = std::make_shared<TSignED>("SignED");
    components.SignED->SilentMode = true;
    components.SignED->SimpleSignVerify = components.SimpleSignVerify.get();
    components.PasswordThrottle = std::make_shared<TPasswordThrottle>();
}

} // namespace quillor
