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

enum class TSoapType { stString, stInt, stDouble, stBoolean };

struct TSoapValue {
    std::string name;
    TSoapType Type = TSoapType::stString;
    std::string Text; // the value as it travels (see soapDouble, soapInt, soapBool)
};

std::string SoapInt(long long value);
std::string SoapDouble(double value);
std::string SoapBool(bool value);

// The response element's children by local name, whatever prefixes the server uses.
class TSoapResponse {
public:
    bool Has(const std::string& name) const;
    // Empty when missing or nil.
    std::string Text(const std::string& name) const;
    // Throws ESOAPInvalidAnswer when present but not a number; the default when missing.
    long long Integer(const std::string& name, long long defaultValue = 0) const;
    bool Boolean(const std::string& name, bool defaultValue = false) const;

    std::vector<std::pair<std::string, std::string>> Values;
};

// The Windows Internet error codes the transport reports below HTTP.
namespace inet {
constexpr int kErrorTimeout = 12002;
constexpr int kErrorInvalidUrl = 12005;
constexpr int kErrorUnrecognizedScheme = 12006;
constexpr int kErrorNameNotResolved = 12007;
constexpr int kErrorCannotConnect = 12029;
constexpr int kErrorConnectionReset = 12031;
constexpr int kErrorInvalidCA = 12045;
constexpr int kErrorSecureFailure = 12157;
constexpr int kErrorInvalidServerResponse = 12152;
// The platform's English text for the code ("" for codes we do not produce).
std::string ErrorText(int code);
} // namespace inet

struct TSoapTransportSettings {
    std::string Url;
    std::string Proxy; // host:port; empty: the system's proxy settings
    std::string ProxyUserName;
    std::string ProxyPassword;
    std::chrono::seconds ConnectTimeout {30};
    // The call fails when nothing arrives for this long (a stalled server).
    std::chrono::seconds StallTimeout {60};
    // The call fails when it has not ended after this long, however the answer trickles in.
    std::chrono::milliseconds TotalTimeout {std::chrono::minutes(2)};
    // Larger answers fail: the services' answers are small, the security package included.
    std::size_t MaxAnswerSize = 64u << 20;
};

class TSoapClient {
public:
    TSoapTransportSettings Settings;

    // Calls operation `operation` of the interface with namespace `ns`; the SOAP action is
    // ns + "#" + operation. Throws ESOAPHTTPException, ESOAPFault or ESOAPInvalidAnswer.
    TSoapResponse Call(const std::string& ns, const std::string& operation,
        const std::vector<TSoapValue>& parameters) const;
};

// The envelope of a request (exposed for tests and the simulator's checks).
std::string BuildSoapRequest(
    const std::string& ns, const std::string& operation, const std::vector<TSoapValue>& parameters);
// Reads an answer body; throws ESOAPFault or ESOAPInvalidAnswer.
TSoapResponse ParseSoapResponse(const std::string& body);

} // namespace quillor
