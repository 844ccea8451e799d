#include "app/commands.h"
#include "app/commands/engine_commands.h"
#include "app/components.h"

namespace quillor {

void RegisterCommandBodies(TCommandBodies& bodies, TAppComponents& components)
{
    (void)bodies;
    (void)components;
    // One line per command body, for example:
    // bodies.Add("GETCERTS", MakeGetCertsCommand(components));
    bodies.Add("GETCERTS", MakeGetCertsCommand());
    bodies.Add("SIGNSTRING", MakeSignStringCommand(components.SimpleSignVerify));
}

} // namespace quillor
