#pragma once
// The daily checks of the main window: the address loader and the update component, owned here,
// glued to the activity log, the listener's TLS files and the signing engine's certificate reader.

#include "app/update_checks.h"
#include "pathloader/pathloader.h"
#include "update/checks.h"
#include "update/updatecomp.h"

namespace quillor {

class TFormMain;

class TAppUpdateChecks final : public IUpdateChecks {
public:
    explicit TAppUpdateChecks(TFormMain& form);

    int CheckProgramUpdate(const std::string& requestId) override;
    void CheckSecurityPackage(const std::string& requestId) override;

    // The components, as the main window names them; the GUI gives them its dialogs.
    TPathLoader PathLoader;
    TUpdateComp UpdateComp;
    TUpdateChecks Checks;
};

} // namespace quillor
