#include "app/update_glue.h"

#include "app/form_main.h"
#include "app/log.h"
#include "engine/certinfo.h"
#include "engine/simplesignverify.h"

namespace quillor {

TAppUpdateChecks::TAppUpdateChecks(TFormMain& form)
    : Checks(PathLoader, UpdateComp)
{
    PathLoader.PathLoaderURLType = plDefault;
    PathLoader.AllowSetProxy = true;
    PathLoader.ConnectionDelay = 0;
    PathLoader.SoftwareID = kSoftwareID;
    UpdateComp.SoftwareID = kSoftwareID;
    UpdateComp.Language = ru;

    Checks.WriteLog
        = [](int kind, const std::string& text) { WriteLog(static_cast<unsigned>(kind), text); };
    Checks.TlsFiles = [&form] {
        const TTlsFiles& files = form.TlsFiles();
        return TPackageTlsFiles {files.Certificate, files.Chain, files.Key};
    };
    Checks.ReloadTls = [&form](const TPackageTlsFiles& files, std::string& error) {
        THttpServer* server = form.HTTPServer();
        if (server == nullptr) {
            error = "слушатель не запущен";
            return false;
        }
        try {
            server->ReloadTls(TTlsFiles {files.certificate, files.Chain, files.Key});
            return true;
        } catch (const std::exception& e) {
            error = e.what();
            return false;
        }
    };
    Checks.CertificateValidFrom = [&form](const std::filesystem::path& path) {
        const auto engine = form.Components.SimpleSignVerify;
        if (!engine) {
            return ReadCertificateValidFrom(path);
        }
        TCertInfo info;
        engine->GetCertificateInfoFromFilePEM(path.string(), info);
        return info.ValidFrom();
    };
}

int TAppUpdateChecks::CheckProgramUpdate(const std::string& requestId)
{
    return Checks.CheckProgramUpdate(requestId);
}

void TAppUpdateChecks::CheckSecurityPackage(const std::string& requestId)
{
    Checks.CheckSecurityPackage(requestId);
}

} // namespace quillor
