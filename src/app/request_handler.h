#pragma once
// The request envelope shared by every command: request tag, answer headers, POST only, the daily
// update gate, command recognition, parameters, the certificate-list step, the JSON answer and the
// error answer.

#include "app/commands.h"
#include "app/http_server.h"
#include "app/update_checks.h"
#include "common/datetime.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quillor {

// csUpdateCheck: serialises the daily update gate.
std::mutex& UpdateCheckLock();

// The message of the certificate-list step when no container holds a personal certificate.
extern const char* const kNoCertificatesMessage;

struct TRequestEnvironment {
    std::atomic<bool>* CanClose = nullptr; // FbCanClose
    std::function<void()> Quit; // posts the quit message to the main window
    bool CheckUpdate = true; // FbCheckUpdate
    std::uint16_t DefaultPort = 7756; // the TLS port: its requests are tagged #S
    IUpdateChecks* UpdateChecks = nullptr;
    ICertificateSource* CertificateSource = nullptr;
    const TCommandBodies* Bodies = nullptr;
    std::function<TDateTime()> Clock = nowLocal;
};

// "#S" or "#N" and a random number from 0 to 2147483646.
std::string MakeRequestId(bool tls);

// Whether a request for this document (the percent-decoded path) signs its STRING as one text,
// so that the text's SHA-256 is worth working out while the body arrives.
bool SignsOneText(std::string_view document);

class TRequestHandler {
public:
    explicit TRequestHandler(TRequestEnvironment environment);
    // Never throws: every failure becomes the error answer.
    void HTTPServerCommandGet(THttpRequest&& request, THttpResponse& response);

    // When the daily check last completed (read and written under csUpdateCheck).
    TDateTime LastRequest() const;

private:
    TRequestEnvironment m_env;
    TDateTime m_dtLastRequest = 0; // FdtLastRequest

    // False when the request must end here with an empty answer.
    bool PassUpdateGate(const std::string& requestId);
    void Execute(const TCommandInfo& command, const std::string& requestId, THttpRequest&& request,
        THttpResponse& response);
};

} // namespace quillor
