#pragma once
// The two daily checks run on the main thread before requests are served: the program-update
// check (address loader, then the update component) and the security-package check (a newer set
// of TLS files for the HTTPS listener).

#include "common/datetime.h"
#include "pathloader/pathloader.h"
#include "update/updatecomp.h"

#include <filesystem>
#include <functional>
#include <string>

namespace quillor {

// Log kinds as the activity log numbers them.
enum TUpdateLogKind { ulInfo = 0, ulSuccess = 1, ulError = 2, ulWarning = 3 };

struct TPackageTlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path Chain;
    std::filesystem::path Key;
};

// Logged (amber) instead of both checks when no address-service host is configured.
extern const char* const kNoAddressServiceMessage;

// The certificate's ValidFrom (local time) read with OpenSSL; throws std::runtime_error.
TDateTime ReadCertificateValidFrom(const std::filesystem::path& path);

class TUpdateChecks {
public:
    TUpdateChecks(TPathLoader& pathLoader, TUpdateComp& updateComp);

    // Where log lines go (kind, text).
    std::function<void(int kind, const std::string& text)> WriteLog;
    // The listener's TLS files.
    std::function<TPackageTlsFiles()> TlsFiles;
    // Makes the listener use the files for new connections; false (with a reason) when they do
    // not load, and then the listener keeps its current ones.
    std::function<bool(const TPackageTlsFiles& files, std::string& error)> ReloadTls;
    // Reads the certificate's ValidFrom; the signing engine's reader when wired, OpenSSL otherwise.
    std::function<TDateTime(const std::filesystem::path&)> CertificateValidFrom
        = &ReadCertificateValidFrom;
    // The .ini with the loader's settings, and the executable's path for PrepareFiles.
    std::function<std::filesystem::path()> IniPath = [] { return PathLoaderIniPath(); };
    std::function<std::string()> AppPath;

    int CheckProgramUpdate(const std::string& requestId);
    void CheckSecurityPackage(const std::string& requestId);

private:
    void Log(int kind, const std::string& text);
    // Reads the loader's settings; true (after one amber line per pair of checks) when they name
    // no address service, and the check is then skipped.
    bool SkipWithoutAddressService();
    // Steps 2, 3, 5, 6 and 7 of the program check (4 only with APrepareFiles).
    void ObtainAddresses(bool prepareFiles);

    TPathLoader& m_pathLoader;
    TUpdateComp& m_updateComp;
    bool m_skipLogged = false; // the skip line of the current pair of checks is out
};

} // namespace quillor
