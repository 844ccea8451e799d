#pragma once
// The request envelope shared by every command: request tag, answer headers, POST only, the daily
// update gate, command recognition, parameters, the certificate-list step, the JSON answer and the
// error answer. A function of the request alone (no sockets): the listener calls Start on the
// connection's loop thread, which answers what needs no waiting (the refusals, unknown commands)
// and hands back the rest, which the listener runs on a worker thread.

#include "app/commands.h"
#include "app/http_message.h"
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
    std::function<TDateTime()> Clock = NowLocal;
};

// "#S" or "#N" and a random number from 0 to 2147483646.
std::string MakeRequestId(bool tls);

class TRequestHandler {
public:
    explicit TRequestHandler(TRequestEnvironment environment);
    // The steps that never wait: answers in response and returns no work, or returns the work that
    // finishes the request (the daily gate when it is due, the command). Never throws: every
    // failure becomes the error answer. Lines are logged as they come (on a loop thread the caller
    // hands them over without waiting, see TLogWithoutWaiting).
    THttpWork Start(THttpRequest&& request, THttpResponse& response);
    // The whole request on the calling thread, which may wait. Never throws.
    void HTTPServerCommandGet(THttpRequest&& request, THttpResponse& response);

    // When the daily check last completed (read and written under csUpdateCheck).
    TDateTime LastRequest() const;

private:
    TRequestEnvironment m_env;
    TDateTime m_dtLastRequest = 0; // FdtLastRequest
    // Its day, readable without csUpdateCheck: a loop thread sees whether the gate is due.
    std::atomic<double> m_lastRequestDay {0};

    bool GateDue() const;
    // False when the request must end here with an empty answer.
    bool PassUpdateGate(const std::string& requestId);
    // After the gate: recognises the command and runs it (may wait).
    void Finish(const std::string& requestId, const std::string& upperDocument,
        THttpRequest&& request, THttpResponse& response);
    void Execute(const TCommandInfo& command, const std::string& requestId, THttpRequest&& request,
        THttpResponse& response);
};

} // namespace quillor
