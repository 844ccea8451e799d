#include "app/commands.h"
#include "app/commands/batch_service_commands.h"
#include "app/commands/engine_commands.h"
#include "app/components.h"

namespace quillor {

void RegisterCommandBodies(TCommandBodies& bodies, TAppComponents& components)
{
    // One line per command; the envelope answers any other path as an unknown command.
    bodies.Add("GETCERTS", MakeGetCertsCommand());
    const auto& engine = components.SimpleSignVerify;
    const auto& throttle = components.PasswordThrottle;
    bodies.Add("SIGNSTRING", MakeSignStringCommand(engine, throttle));
    bodies.Add("SIGNSTRINGARRAY", MakeSignArrayCommand(engine, throttle, false));
    bodies.Add("SIGNFILEARRAY", MakeSignArrayCommand(engine, throttle, true));
    bodies.Add("SIGNSTRINGIDCARD", MakeIdCardCommand(engine, false, false));
    bodies.Add("SIGNSTRINGARRAYIDCARD", MakeIdCardCommand(engine, true, false));
    bodies.Add("SIGNFILEARRAYIDCARD", MakeIdCardCommand(engine, true, true));
    bodies.Add("CHECKCRYPTOSERVICE", MakeCheckCryptoServiceCommand(engine));
    bodies.Add("LOADATTRCERTIFICATE", MakeLoadAttrCertificateCommand(engine));
    bodies.Add("GENERATEKEYS", MakeGenerateKeysCommand(engine));
}

} // namespace quillor
