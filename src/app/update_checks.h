#pragma once
// The daily update gate's seam: the two checks run on the main thread (WM_CHECK_UPDATE_APP and
// WM_CHECK_UPDATE_SSL) while the request that triggered them waits under csUpdateCheck.

#include <string>

namespace quillor {

class IUpdateChecks {
public:
    virtual ~IUpdateChecks() = default;
    // 0: the program is current; 1: outdated and the updater has been started (the process must
    // end); anything else: the check failed or the update was not completed.
    virtual int CheckProgramUpdate(const std::string& requestId) = 0;
    // Looks for a newer security package (TLS files) and installs it; the result is not used.
    virtual void CheckSecurityPackage(const std::string& requestId) = 0;
};

} // namespace quillor
