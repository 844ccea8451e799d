#include "app/commands.h"
#include "app/components.h"

namespace quillor {

void RegisterCommandBodies(TCommandBodies& bodies, TAppComponents& components)
{
    (void)bodies;
    (void)components;
    // One line per command body, for example:
    // bodies.Add("GETCERTS", MakeGetCertsCommand(components));
}

} // namespace quillor
