#include "pathloader/soap.h"

#include "common/c_handle.h"
#include "common/private_socket.h"
#include "pathloader/sysproxy.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>

namespace quillor {

namespace {

constexpr const char* EnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* EncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";

const char* xsdType(SoapType type)
{
    switch (type) {
    case SoapType::stInt:
        return "xsd:int";
    case SoapType::stDouble:
        return "xsd:double";
    case SoapType::stBoolean:
        return "xsd:boolean";
    case SoapType::stString:
        break;
    }
    return "xsd:string";
}

std::string localName(const char* name)
{
    std::string_view n(name);
    const auto colon = n.find(':');
    return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

pugi::xml_node childByLocalName(pugi::xml_node parent, std::string_view name)
{
    for (pugi::xml_node child : parent.children()) {
        if (child.type() == pugi::node_element && localName(child.name()) == name) {
            return child;
        }
    }
    return {};
}

bool isNil(pugi::xml_node node)
{
    for (pugi::xml_attribute attr : node.attributes()) {
        if (localName(attr.name()) == "nil") {
            const std::string v = attr.value();
            return v == "true" || v == "1";
        }
    }
    return false;
}

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The connection's socket, close-on-exec from the start: a program started meanwhile (the
// updater) must not inherit it.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address)
{
    return static_cast<curl_socket_t>(
        OpenPrivateSocket(address->family, address->socktype, address->protocol));
}

// The answer as it arrives, up to the size limit: past it the transfer is aborted.
struct TAnswerBody {
    std::string text;
    std::size_t limit = 0;
    bool tooLarge = false;
};

size_t appendBody(char* data, size_t size, size_t count, void* user)
{
    auto& body = *static_cast<TAnswerBody*>(user);
    const std::size_t bytes = size * count;
    if (body.text.size() + bytes > body.limit) {
        body.tooLarge = true;
        return 0;
    }
    body.text.append(data, bytes);
    return bytes;
}

int inetCodeFor(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return inet::ErrorCannotConnect;
    case CURLE_COULDNT_RESOLVE_HOST:
        return inet::ErrorNameNotResolved;
    case CURLE_OPERATION_TIMEDOUT:
        return inet::ErrorTimeout;
    case CURLE_URL_MALFORMAT:
        return inet::ErrorInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return inet::ErrorUnrecognizedScheme;
    case CURLE_PEER_FAILED_VERIFICATION:
        return inet::ErrorInvalidCA;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return inet::ErrorSecureFailure;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_FILESIZE_EXCEEDED:
        return inet::ErrorInvalidServerResponse;
    default:
        // A connection that broke off while sending or receiving.
        return inet::ErrorConnectionReset;
    }
}

std::string reasonPhrase(long status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "HTTP error " + std::to_string(status);
    }
}

using CurlPtr = TCHandle<CURL, curl_easy_cleanup>;
using SlistPtr = TCHandle<curl_slist, curl_slist_free_all>;

} // namespace

std::string soapInt(long long value)
{
    return std::to_string(value);
}

std::string soapDouble(double value)
{
    char buf[64];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, result.ptr);
}

std::string soapBool(bool value)
{
    return value ? "true" : "false";
}

namespace inet {
std::string errorText(int code)
{
    switch (code) {
    case ErrorTimeout:
        return "The operation timed out";
    case ErrorInvalidUrl:
        return "The URL is invalid";
    case ErrorUnrecognizedScheme:
        return "The URL does not use a recognized protocol";
    case ErrorNameNotResolved:
        return "The server name or address could not be resolved";
    case ErrorCannotConnect:
        return "A connection with the server could not be established";
    case ErrorConnectionReset:
        return "The connection with the server was reset";
    case ErrorInvalidCA:
        return "The certificate authority is invalid or incorrect";
    case ErrorSecureFailure:
        return "An error occurred in the secure channel support";
    case ErrorInvalidServerResponse:
        return "The server returned an invalid or unrecognized response";
    default:
        return {};
    }
}
} // namespace inet

bool SoapResponse::has(const std::string& name) const
{
    for (const auto& [key, value] : values) {
        if (key == name) {
            return true;
        }
    }
    return false;
}

std::string SoapResponse::text(const std::string& name) const
{
    for (const auto& [key, value] : values) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

long long SoapResponse::integer(const std::string& name, long long defaultValue) const
{
    if (!has(name)) {
        return defaultValue;
    }
    const std::string t = text(name);
    long long value = 0;
    const char* begin = t.data();
    const char* end = t.data() + t.size();
    if (begin != end && *begin == '+') {
        ++begin;
    }
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc {} || ptr != end || begin == end) {
        throw ESOAPInvalidAnswer("'" + t + "' is not a valid integer value");
    }
    return value;
}

bool SoapResponse::boolean(const std::string& name, bool defaultValue) const
{
    if (!has(name)) {
        return defaultValue;
    }
    const std::string t = text(name);
    if (t == "true" || t == "1") {
        return true;
    }
    if (t == "false" || t == "0") {
        return false;
    }
    throw ESOAPInvalidAnswer("'" + t + "' is not a valid boolean value");
}

std::string buildSoapRequest(
    const std::string& ns, const std::string& operation, const std::vector<SoapValue>& parameters)
{
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "utf-8";
    auto envelope = doc.append_child("SOAP-ENV:Envelope");
    envelope.append_attribute("xmlns:SOAP-ENV") = EnvelopeNs;
    envelope.append_attribute("xmlns:xsd") = "http://www.w3.org/2001/XMLSchema";
    envelope.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
    envelope.append_attribute("xmlns:SOAP-ENC") = EncodingNs;
    auto body = envelope.append_child("SOAP-ENV:Body");
    body.append_attribute("SOAP-ENV:encodingStyle") = EncodingNs;
    auto op = body.append_child(("NS1:" + operation).c_str());
    op.append_attribute("xmlns:NS1") = ns.c_str();
    for (const SoapValue& p : parameters) {
        auto node = op.append_child(p.name.c_str());
        node.append_attribute("xsi:type") = xsdType(p.type);
        node.text().set(p.text.c_str());
    }
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

SoapResponse parseSoapResponse(const std::string& body)
{
    pugi::xml_document doc;
    const auto parsed
        = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        throw ESOAPInvalidAnswer(
            std::string("Ответ сервиса не является документом XML: ") + parsed.description());
    }
    pugi::xml_node envelope = doc.document_element();
    if (localName(envelope.name()) != "Envelope") {
        throw ESOAPInvalidAnswer("Ответ сервиса не является конвертом SOAP");
    }
    pugi::xml_node soapBody = childByLocalName(envelope, "Body");
    if (!soapBody) {
        throw ESOAPInvalidAnswer("В ответе сервиса нет элемента Body");
    }
    if (pugi::xml_node fault = childByLocalName(soapBody, "Fault")) {
        std::string text = childByLocalName(fault, "faultstring").text().as_string();
        if (text.empty()) {
            // SOAP 1.2 style reason, in case a server answers that way.
            text = childByLocalName(childByLocalName(fault, "Reason"), "Text").text().as_string();
        }
        throw ESOAPFault(text.empty() ? std::string("SOAP Fault") : text);
    }
    pugi::xml_node response;
    for (pugi::xml_node child : soapBody.children()) {
        if (child.type() == pugi::node_element) {
            response = child;
            break;
        }
    }
    if (!response) {
        throw ESOAPInvalidAnswer("В ответе сервиса нет результата операции");
    }
    SoapResponse result;
    for (pugi::xml_node child : response.children()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        result.values.emplace_back(localName(child.name()),
            isNil(child) ? std::string() : std::string(child.child_value()));
    }
    return result;
}

SoapResponse SoapClient::call(const std::string& ns, const std::string& operation,
    const std::vector<SoapValue>& parameters) const
{
    globalInit();
    const std::string action = ns + "#" + operation;
    const std::string request = buildSoapRequest(ns, operation, parameters);
    auto belowHttp = [&](int code, const std::string& detail) {
        std::string text = inet::errorText(code);
        if (text.empty()) {
            text = detail;
        }
        return ESOAPHTTPException(
            code, text + " - URL:" + settings.url + " - SOAPAction:" + action);
    };

    CurlPtr curl(curl_easy_init());
    if (!curl) {
        throw belowHttp(inet::ErrorCannotConnect, "curl_easy_init failed");
    }
    TAnswerBody body;
    body.limit = settings.maxAnswerSize;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    SlistPtr headers;
    const std::string actionHeader = "SOAPAction: \"" + action + "\"";
    for (const char* h :
        {"Content-Type: text/xml; charset=utf-8", actionHeader.c_str(), "Expect:"}) {
        curl_slist* next = curl_slist_append(headers.get(), h);
        if (next == nullptr) {
            throw belowHttp(inet::ErrorCannotConnect, "out of memory");
        }
        headers.release();
        headers.reset(next);
    }
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, settings.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Quillor SOAP");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stallTimeout.count()));
    // A service that keeps sending a byte now and then passes the stall rule: the call as a whole
    // has a deadline too. At least a millisecond: 0 would mean none.
    curl_easy_setopt(
        c, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(settings.totalTimeout.count())));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.maxAnswerSize));
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    // https endpoints: the server certificate and its name are verified against the system's CAs.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);

    std::string proxy = settings.proxy;
    if (proxy.empty()) {
        // The desktop's proxy settings; without them libcurl follows http_proxy and no_proxy.
        proxy = GetDesktopProxy();
        if (!proxy.empty()) {
            if (const char* noProxy = std::getenv("no_proxy")) {
                curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy);
            }
        }
    }
    if (!proxy.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    }
    // The stored login belongs to whichever proxy is in use, also one that libcurl takes from
    // http_proxy; without a proxy it is not used.
    if (!settings.proxyUserName.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, settings.proxyUserName.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, settings.proxyPassword.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }

    const CURLcode rc = curl_easy_perform(c);
    if (body.tooLarge) {
        throw belowHttp(inet::ErrorInvalidServerResponse,
            "the answer exceeds " + std::to_string(settings.maxAnswerSize) + " bytes");
    }
    if (rc != CURLE_OK) {
        throw belowHttp(
            inetCodeFor(rc), errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status == 500) {
        // A fault travels with status 500; anything else with 500 is a plain HTTP failure.
        try {
            parseSoapResponse(body.text);
        } catch (const ESOAPFault&) {
            throw;
        } catch (const ESOAPInvalidAnswer&) {
        }
        throw ESOAPHTTPException(
            500, reasonPhrase(500) + " - URL:" + settings.url + " - SOAPAction:" + action);
    }
    if (status < 200 || status >= 300) {
        throw ESOAPHTTPException(static_cast<int>(status),
            reasonPhrase(status) + " - URL:" + settings.url + " - SOAPAction:" + action);
    }
    return parseSoapResponse(body.text);
}

} // namespace quillor
