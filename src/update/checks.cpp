/*
 * Runs the program-update check and the security-package check, and reports their outcome as log
 * lines. The first obtains the service addresses through the path loader and hands them to the
 * update component. The second reuses those addresses if the loader still holds them, asks for a
 * package by the start date of the current certificate, unpacks it and has the listener reload.
 * They are meant to run in that order, as they share the loader's paths and the m_skipLogged flag.
 * Standard exceptions thrown by the steps inside the try blocks end in an error line and do not
 * reach the caller.
 */
#include "update/checks.h"

#include "common/files.h"
#include "common/folders.h"
#include "common/text.h"
#include "platform/ossl.h"
#include "update/security_package.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;

namespace quillor {

const char* const kNoAddressServiceMessage
    = "адрес сервиса обновлений не задан: проверка обновлений и пакета безопасности не "
      "выполняется";

TDateTime ReadCertificateValidFrom(const fs::path& path)
{
    const auto bytes = ReadWholeFile(path);
    if (!bytes) {
        throw std::runtime_error("Не удалось открыть файл сертификата " + path.string());
    }
    const platform::TX509Ptr cert = platform::X509FromPemOrDer(*bytes);
    if (!cert) {
        throw std::runtime_error("Не удалось прочитать сертификат из файла " + path.string());
    }
    std::tm tm {};
    if (ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &tm) != 1) {
        throw std::runtime_error(
            "Не удалось прочитать срок действия сертификата из файла " + path.string());
    }
    // std::tm counts years from 1900 and months from 0: for 5 March 2024 it holds 124 and 2, which
    // become 2024 and 3. The fields are UTC, and the result is local time.
    return FromTimeTLocal(TimeTFromUtcParts(
        {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}));
}

// Both arguments are kept as references and must outlive this object.
TUpdateChecks::TUpdateChecks(TPathLoader& pathLoader, TUpdateComp& updateComp)
    : AppPath([] { return (ExecutableDir() / ExecutableName()).string(); })
    , m_pathLoader(pathLoader)
    , m_updateComp(updateComp)
{
}

void TUpdateChecks::Log(int kind, const std::string& text)
{
    if (WriteLog) {
        WriteLog(kind, text);
    } else {
        std::cerr << text << std::endl;
    }
}

// Throws when the addresses cannot be had; both callers catch that. With prepareFiles set,
// PrepareFiles runs before the number of paths is tested, so it happens even if the update address
// turns out to be missing.
void TUpdateChecks::ObtainAddresses(bool prepareFiles)
{
    LoadPathLoaderSettings(m_pathLoader, IniPath());
    if (!m_pathLoader.Execute()) {
        throw std::runtime_error("ошибка получения адресов: " + m_pathLoader.ErrorMessage);
    }
    if (prepareFiles) {
        m_updateComp.PrepareFiles(AppPath());
    }
    // The update service is the second path, so a single one is not enough.
    if (m_pathLoader.Paths.size() < 2) {
        throw std::runtime_error("сервис адресов не указал адрес сервиса обновлений");
    }
    m_updateComp.ServerPath = m_pathLoader.Paths[1];
    if (!m_pathLoader.ProxyUserName.empty()) {
        SavePathLoaderSettings(m_pathLoader, IniPath());
    }
    m_updateComp.ProxyServer = m_pathLoader.Proxy;
    m_updateComp.ProxyUser = m_pathLoader.ProxyUserName;
    m_updateComp.ProxyPass = m_pathLoader.ProxyPassword;
}

bool TUpdateChecks::SkipWithoutAddressService()
{
    try {
        LoadPathLoaderSettings(m_pathLoader, IniPath());
    } catch (const std::exception&) {
        // ObtainAddresses loads the same settings again inside the caller's try block, so the
        // error is logged there.
        return false; // the check itself reports what is wrong
    }
    if (m_pathLoader.HasEndpoints()) {
        return false;
    }
    // Nothing to ask: no dialog, no traffic, and the request is served. One line for the day's
    // pair of checks.
    if (!std::exchange(m_skipLogged, true)) {
        // The exchange gives the old flag and sets it: false at the first skip, which logs, and
        // true at the second, which stays silent.
        Log(ulWarning, kNoAddressServiceMessage);
    }
    return true;
}

// Returns 0 for an up-to-date program and also for a skipped check, 1 for an outdated one. The
// starting value -1 remains if an exception comes before Execute returns.
int TUpdateChecks::CheckProgramUpdate(const std::string& requestId)
{
    m_skipLogged = false;
    if (SkipWithoutAddressService()) {
        return 0;
    }
    Log(ulInfo, requestId + " выполняется проверка обновления...");
    int result = -1;
    try {
        ObtainAddresses(true);
        result = m_updateComp.Execute();
        if (result == 0) {
            Log(ulSuccess, "вы используете последнюю версию программного обеспечения");
        } else if (result == 1) {
            Log(ulError,
                "Ваша версия программного обеспечения устарела. Необходимо выполнить обновление");
        } else {
            Log(ulError,
                "в процессе обновления возникла ошибка или обновление было прервано пользователем");
        }
    } catch (const std::exception& e) {
        Log(ulError,
            "не удалось выполнить проверку обновлений (причина: " + ToLowerUtf8(e.what()) + ")");
    }
    return result;
}

void TUpdateChecks::CheckSecurityPackage(const std::string& requestId)
{
    // With paths already held, the settings are not read again and the check is not skipped.
    const bool skip = m_pathLoader.Paths.empty() && SkipWithoutAddressService();
    // Must follow the skip test, which reads the flag to see whether the program check has already
    // logged the line.
    m_skipLogged = false; // the pair of checks ends here
    if (skip) {
        return;
    }
    Log(ulInfo, requestId + " выполняется проверка безопасности...");
    try {
        if (m_pathLoader.Paths.empty()) {
            // Reached when the program check left no paths; false leaves out PrepareFiles, which
            // belongs to the program check.
            ObtainAddresses(false);
        }
        const TPackageTlsFiles files = TlsFiles ? TlsFiles() : TPackageTlsFiles {};
        // Drops the time of day, the fraction of a TDateTime: 45356.75 becomes 45356.
        const double controlDate = std::trunc(CertificateValidFrom(files.certificate));
        const std::string package = m_updateComp.GetLastSSLPackage(controlDate);
        if (package.empty()) {
            Log(ulSuccess, "вы используете последнюю версию пакета безопасности");
            return;
        }
        // The files go into the certificate's own folder. The returned list holds their former
        // contents for the rollback below.
        const std::vector<TReplacedFile> replaced
            = UnpackSecurityPackage(package, files.certificate.parent_path());
        std::string error;
        // Without a ReloadTls callback the new files simply stay on disk and the update counts as
        // done.
        if (ReloadTls && !ReloadTls(files, error)) {
            // The listener keeps its working files; put them back on disk too, so that the next
            // start does not meet a certificate and key that do not belong together.
            RestoreReplacedFiles(replaced);
            throw std::runtime_error("новые файлы не загружены: " + error);
        }
        Log(ulSuccess, "обновлен пакет безопасности");
    } catch (const std::exception& e) {
        Log(ulError,
            "не удалось выполнить проверку безопасности (причина: " + ToLowerUtf8(e.what()) + ")");
    }
}

} // namespace quillor
