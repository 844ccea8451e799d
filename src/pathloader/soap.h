#pragma once
// A small SOAP 1.1 client (RPC style, SOAP encoding, UTF-8) over libcurl, with envelopes built and
// read with pugixml. It plays the platform's SOAP client for the address and update services:
// failures below HTTP carry the Windows Internet error code and English text that the dialogs'
// advice rules expect.

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillor {

// The transport failed: an HTTP status other than success, or a failure below HTTP (then the
// status is a Windows Internet error code such as 12029).
class ESOAPHTTPException : public std::runtime_error {
public:
    ESOAPHTTPException(int statusCode, const std::string& message)
        : std::runtime_error(message)
        , StatusCode(statusCode)
    {
    }
    int StatusCode;
};

// The service answered with a SOAP fault; the message is the fault text.
class ESOAPFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The answer was not a SOAP envelope we can read.
class ESOAPInvalidAnswer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class SoapType { stString, stInt, stDouble, stBoolean };

struct SoapValue {
    std::string name;
    SoapType type = SoapType::stString;
    std::string text; // the value as it travels (see soapDouble, soapInt, soapBool)
};

std::string soapInt(long long value);
std::string soapDouble(double value);
std::string soapBool(bool value);

// The response element's children by local name, whatever prefixes the server uses.
class SoapResponse {
public:
    bool has(const std::string& name) const;
    // Empty when missing or nil.
    std::string text(const std::string& name) const;
    // Throws ESOAPInvalidAnswer when present but not a number; the default when missing.
    long long integer(const std::string& name, long long defaultValue = 0) const;
    bool boolean(const std::string& name, bool defaultValue = false) const;

    std::vector<std::pair<std::string, std::string>> values;
};

// The Windows Internet error codes the transport reports below HTTP.
namespace inet {
constexpr int ErrorTimeout = 12002;
constexpr int ErrorInvalidUrl = 12005;
constexpr int ErrorUnrecognizedScheme = 12006;
constexpr int ErrorNameNotResolved = 12007;
constexpr int ErrorCannotConnect = 12029;
constexpr int ErrorConnectionReset = 12031;
constexpr int ErrorInvalidCA = 12045;
constexpr int ErrorSecureFailure = 12157;
constexpr int ErrorInvalidServerResponse = 12152;
// The platform's English text for the code ("" for codes we do not produce).
std::string errorText(int code);
} // namespace inet

struct SoapTransportSettings {
    std::string url;
    std::string proxy; // host:port; empty: the system's proxy settings
    std::string proxyUserName;
    std::string proxyPassword;
    std::chrono::seconds connectTimeout {30};
    // The call fails when nothing arrives for this long (a stalled server).
    std::chrono::seconds stallTimeout {60};
    // The call fails when it has not ended after this long, however the answer trickles in.
    std::chrono::milliseconds totalTimeout {std::chrono::minutes(2)};
    // Larger answers fail: the services' answers are small, the security package included.
    std::size_t maxAnswerSize = 64u << 20;
};

class SoapClient {
public:
    SoapTransportSettings settings;

    // Calls operation `operation` of the interface with namespace `ns`; the SOAP action is
    // ns + "#" + operation. Throws ESOAPHTTPException, ESOAPFault or ESOAPInvalidAnswer.
    SoapResponse call(const std::string& ns, const std::string& operation,
        const std::vector<SoapValue>& parameters) const;
};

// The envelope of a request (exposed for tests and the simulator's checks).
std::string buildSoapRequest(
    const std::string& ns, const std::string& operation, const std::vector<SoapValue>& parameters);
// Reads an answer body; throws ESOAPFault or ESOAPInvalidAnswer.
SoapResponse parseSoapResponse(const std::string& body);

} // namespace quillor
