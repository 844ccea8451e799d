#include "app/tls_setup.h"

#include "app/log.h"
#include "platform/loopback_tls.h"

namespace quillor {

void PrepareLoopbackTlsFiles(
    const std::filesystem::path& certificateFile, const std::filesystem::path& dataDir)
{
    // Files beside the executable are the person's or the operator's: never made here.
    if (certificateFile.parent_path() != dataDir) {
        return;
    }
    if (platform::CreateLoopbackTlsFiles(dataDir)) {
        WriteLog(lkSuccess,
            "созданы сертификат и центр сертификации для 127.0.0.1 и localhost в "
                + dataDir.string());
    }
}

} // namespace quillor
