#pragma once
// Client of the local card-reader service: one HTTP POST with a one-member JSON body per signature.
// The service owns the reader, the card, the PIN entry and all cryptography; this client only
// sends the data and turns the service's result code into a Russian message.

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace quillor {

// A failure below HTTP (service not running, connection refused or reset, host not found).
// The message is the HTTP client's own text.
class EIdCardTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text of the failure when the service gave no usable signature.
inline constexpr const char* kIdCardNoSignatureMessage = "Не удалось получить выработанную подпись";

struct TIdCardHttp;

// One request to the service. A manager serves one request: its JSON object is never cleared.
class TIdCardPostRequestManager {
public:
    explicit TIdCardPostRequestManager(std::string aIdCardReaderUrl);
    ~TIdCardPostRequestManager();
    TIdCardPostRequestManager(const TIdCardPostRequestManager&) = delete;
    TIdCardPostRequestManager& operator=(const TIdCardPostRequestManager&) = delete;

    // aRequest is "name:value"; the value becomes the JSON string member "name" of the body.
    // aResponse is the answer body (also for status 400), empty for other HTTP error statuses.
    // Throws EIdCardTransportError when no HTTP answer was obtained.
    void SendRequestAndReceiveResponse(const std::string& aRequest, std::string& aResponse);

    // The JSON text of the last request.
    const std::string& Json() const { return fsJSON; }

private:
    std::string fIdCardReaderUrl;
    nlohmann::ordered_json fObjJSON;
    std::string fsJSON;
    std::unique_ptr<TIdCardHttp> fHTTP;
};

class TIDCardOperation {
public:
    explicit TIDCardOperation(std::string aIdCardReaderUrl);

    // Signs aData (the caller passes it Base64-encoded) through the service; aSignature receives
    // the service's "sig" unchanged. Every failure throws with a Russian message.
    void SignStringIdCard(const std::string& aData, std::string& aSignature);

private:
    std::string fIdCardReaderUrl;
};

// Reads the service's answer: the "sig" text on success, otherwise throws std::runtime_error with
// the message for the result code.
std::string ParseIdCardAnswer(const std::string& aResponse);

// The entry point used by the signing engine.
void SignStringWithIdCard(
    const std::string& aData, std::string& aSignature, const std::string& aIdCardReaderUrl);

} // namespace quillor
