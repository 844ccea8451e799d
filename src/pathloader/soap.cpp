/*
 * Sends a remote procedure call as a SOAP envelope over HTTP POST and turns the answer into name
 * and text pairs, or into one of three exception types. TSoapClient::Call drives it: it builds the
 * envelope with BuildSoapRequest, sets up a fresh curl handle, collects the answer through
 * AppendBody and hands the text to ParseSoapResponse. Failures below HTTP pass through InetCodeFor
 * and inet::ErrorText, so callers see Windows Internet error codes instead of curl's own. Typed
 * values are formatted before the call by SoapInt, SoapDouble and SoapBool, and read back from the
 * result by TSoapResponse's accessors. No state is shared between calls except curl's one-time
 * global initialisation.
 */
#include "pathloader/soap.h"

#include "common/curl_call.h"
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

constexpr const char* kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kEncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";

// There is no default label, so a compiler can warn when a new enumerator is left out; stString
// leaves the switch and takes the final return.
const char* XsdType(TSoapType type)
{
    switch (type) {
    case TSoapType::stInt:
        return "xsd:int";
    case TSoapType::stDouble:
        return "xsd:double";
    case TSoapType::stBoolean:
        return "xsd:boolean";
    case TSoapType::stString:
        break;
    }
    return "xsd:string";
}

// Drops the namespace prefix: "SOAP-ENV:Body" and "Body" both give "Body". The parser compares
// only these local names, so the prefix a server picks has no influence.
std::string LocalName(const char* name)
{
    std::string_view n(name);
    const auto colon = n.find(':');
    return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

// Returns the first matching element, or a null node when there is none. pugixml lets a null node
// be queried like an empty one, so lookups can be chained without a test in between.
pugi::xml_node ChildByLocalName(pugi::xml_node parent, std::string_view name)
{
    for (pugi::xml_node child : parent.children()) {
        if (child.type() == pugi::node_element && LocalName(child.name()) == name) {
            return child;
        }
    }
    return {};
}

bool IsNil(pugi::xml_node node)
{
    // The first attribute with the local name "nil" decides. A value other than "true" or "1",
    // such as "false", leaves the element's text in force.
    for (pugi::xml_attribute attr : node.attributes()) {
        if (LocalName(attr.name()) == "nil") {
            const std::string v = attr.value();
            return v == "true" || v == "1";
        }
    }
    return false;
}

// Calls may come from several threads, and curl's global setup must not run twice at once;
// call_once makes the later callers wait until the first has finished.
void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer as it arrives, up to the size limit: past it the transfer is aborted.
struct TAnswerBody {
    std::string Text;
    std::size_t Limit = 0;
    bool TooLarge = false;
};

// curl's write callback. A return value that differs from the number of bytes offered makes curl
// abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* user)
{
    auto& body = *static_cast<TAnswerBody*>(user);
    const std::size_t bytes = size * count;
    // The whole chunk is refused, not cut. With a limit of 10 and 8 bytes held, 2 more are
    // accepted (10 is not over 10), while 3 more set TooLarge and end the transfer.
    if (body.Text.size() + bytes > body.Limit) {
        body.TooLarge = true;
        return 0;
    }
    body.Text.append(data, bytes);
    return bytes;
}

// Several curl codes share one Windows code. An unresolved proxy name counts as "cannot connect"
// (12029), while an unresolved server name has its own code (12007).
int InetCodeFor(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return inet::kErrorCannotConnect;
    case CURLE_COULDNT_RESOLVE_HOST:
        return inet::kErrorNameNotResolved;
    case CURLE_OPERATION_TIMEDOUT:
        return inet::kErrorTimeout;
    case CURLE_URL_MALFORMAT:
        return inet::kErrorInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return inet::kErrorUnrecognizedScheme;
    case CURLE_PEER_FAILED_VERIFICATION:
        return inet::kErrorInvalidCA;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return inet::kErrorSecureFailure;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_FILESIZE_EXCEEDED:
        return inet::kErrorInvalidServerResponse;
    default:
        // A connection that broke off while sending or receiving.
        return inet::kErrorConnectionReset;
    }
}

// The phrase comes from this table, not from the server's status line, so the message text is the
// same for each server. A status outside it, say 302, gives "HTTP error 302".
std::string ReasonPhrase(long status)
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

} // namespace

std::string SoapInt(long long value)
{
    return std::to_string(value);
}

// to_chars ignores the locale, so the decimal separator is a point, and it writes the shortest
// text that reads back as the same double: 0.1 travels as "0.1". That form fits easily in 64
// characters.
std::string SoapDouble(double value)
{
    char buf[64];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, result.ptr);
}

std::string SoapBool(bool value)
{
    return value ? "true" : "false";
}

namespace inet {
// An empty result tells Call's belowHttp that there is no text for the code, and it then uses the
// detail text instead.
std::string ErrorText(int code)
{
    switch (code) {
    case kErrorTimeout:
        return "The operation timed out";
    case kErrorInvalidUrl:
        return "The URL is invalid";
    case kErrorUnrecognizedScheme:
        return "The URL does not use a recognized protocol";
    case kErrorNameNotResolved:
        return "The server name or address could not be resolved";
    case kErrorCannotConnect:
        return "A connection with the server could not be established";
    case kErrorConnectionReset:
        return "The connection with the server was reset";
    case kErrorInvalidCA:
        return "The certificate authority is invalid or incorrect";
    case kErrorSecureFailure:
        return "An error occurred in the secure channel support";
    case kErrorInvalidServerResponse:
        return "The server returned an invalid or unrecognized response";
    default:
        return {};
    }
}
} // namespace inet

bool TSoapResponse::Has(const std::string& name) const
{
    for (const auto& [key, value] : Values) {
        if (key == name) {
            return true;
        }
    }
    return false;
}

// When a name occurs more than once, the first value wins. Missing and empty look alike here; Has
// tells them apart.
std::string TSoapResponse::Text(const std::string& name) const
{
    for (const auto& [key, value] : Values) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

// The default covers only a missing element. One that is present but empty or nil has the text ""
// and throws.
long long TSoapResponse::Integer(const std::string& name, long long defaultValue) const
{
    if (!Has(name)) {
        return defaultValue;
    }
    const std::string t = Text(name);
    long long value = 0;
    const char* begin = t.data();
    const char* end = t.data() + t.size();
    // from_chars accepts a leading minus but not a plus, so the plus is skipped first: "+12" gives
    // 12.
    if (begin != end && *begin == '+') {
        ++begin;
    }
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // The whole text must be consumed: "12a" and "12 " stop before the end and throw. A number
    // outside the range of long long sets ec and throws as well.
    if (ec != std::errc {} || ptr != end || begin == end) {
        throw ESOAPInvalidAnswer("'" + t + "' is not a valid integer value");
    }
    return value;
}

bool TSoapResponse::Boolean(const std::string& name, bool defaultValue) const
{
    if (!Has(name)) {
        return defaultValue;
    }
    // The comparison is case-sensitive, so "True" throws, and so does the empty text of a nil
    // element.
    const std::string t = Text(name);
    if (t == "true" || t == "1") {
        return true;
    }
    if (t == "false" || t == "0") {
        return false;
    }
    throw ESOAPInvalidAnswer("'" + t + "' is not a valid boolean value");
}

std::string BuildSoapRequest(
    const std::string& ns, const std::string& operation, const std::vector<TSoapValue>& parameters)
{
    pugi::xml_document doc;
    // pugixml writes a declaration of its own, without the encoding, when the document has none;
    // adding this node puts utf-8 into it.
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "utf-8";
    auto envelope = doc.append_child("SOAP-ENV:Envelope");
    envelope.append_attribute("xmlns:SOAP-ENV") = kEnvelopeNs;
    envelope.append_attribute("xmlns:xsd") = "http://www.w3.org/2001/XMLSchema";
    envelope.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
    envelope.append_attribute("xmlns:SOAP-ENC") = kEncodingNs;
    auto body = envelope.append_child("SOAP-ENV:Body");
    body.append_attribute("SOAP-ENV:encodingStyle") = kEncodingNs;
    // The operation element is bound to the service's namespace through the NS1 prefix declared on
    // it. The parameters below it carry no prefix and keep the order of the vector.
    auto op = body.append_child(("NS1:" + operation).c_str());
    op.append_attribute("xmlns:NS1") = ns.c_str();
    for (const TSoapValue& p : parameters) {
        auto node = op.append_child(p.name.c_str());
        node.append_attribute("xsi:type") = XsdType(p.Type);
        // pugixml escapes the text when saving, so a value such as "a<b" must be passed in raw;
        // escaping it beforehand would double the escapes.
        node.text().set(p.Text.c_str());
    }
    std::ostringstream out;
    // Raw format adds no indentation or line breaks between the elements.
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

TSoapResponse ParseSoapResponse(const std::string& body)
{
    pugi::xml_document doc;
    const auto parsed
        = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
    // An empty body also ends here, because pugixml reports a document without a root element as
    // an error.
    if (!parsed) {
        throw ESOAPInvalidAnswer(
            std::string("Ответ сервиса не является документом XML: ") + parsed.description());
    }
    pugi::xml_node envelope = doc.document_element();
    if (LocalName(envelope.name()) != "Envelope") {
        throw ESOAPInvalidAnswer("Ответ сервиса не является конвертом SOAP");
    }
    pugi::xml_node soapBody = ChildByLocalName(envelope, "Body");
    if (!soapBody) {
        throw ESOAPInvalidAnswer("В ответе сервиса нет элемента Body");
    }
    // This must come before the search for the response element, since a Fault is itself an
    // element in Body and would otherwise be read as an ordinary result.
    if (pugi::xml_node fault = ChildByLocalName(soapBody, "Fault")) {
        std::string text = ChildByLocalName(fault, "faultstring").text().as_string();
        if (text.empty()) {
            // SOAP 1.2 style reason, in case a server answers that way.
            text = ChildByLocalName(ChildByLocalName(fault, "Reason"), "Text").text().as_string();
        }
        throw ESOAPFault(text.empty() ? std::string("SOAP Fault") : text);
    }
    // The first element in Body is the response whatever its name, so the name is not compared
    // with the operation that was called.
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
    TSoapResponse result;
    for (pugi::xml_node child : response.children()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        // Only text directly inside the child is taken; a child that holds further elements gives
        // an empty string. Duplicates are kept in document order. A response element without
        // children is valid and leaves Values empty.
        result.Values.emplace_back(LocalName(child.name()),
            IsNil(child) ? std::string() : std::string(child.child_value()));
    }
    return result;
}

TSoapResponse TSoapClient::Call(const std::string& ns, const std::string& operation,
    const std::vector<TSoapValue>& parameters) const
{
    GlobalInit();
    const std::string action = ns + "#" + operation;
    const std::string request = BuildSoapRequest(ns, operation, parameters);
    // Builds the exception for a failure without an HTTP status, and the caller throws it. The
    // message is the text for the code, then " - URL:" with the address, then " - SOAPAction:"
    // with namespace, "#" and operation.
    auto belowHttp = [&](int code, const std::string& detail) {
        std::string text = inet::ErrorText(code);
        if (text.empty()) {
            text = detail;
        }
        return ESOAPHTTPException(
            code, text + " - URL:" + Settings.Url + " - SOAPAction:" + action);
    };

    TCurlHandle curl(curl_easy_init());
    if (!curl) {
        throw belowHttp(inet::kErrorCannotConnect, "curl_easy_init failed");
    }
    TAnswerBody body;
    body.Limit = Settings.MaxAnswerSize;
    TCurlList headers;
    // SOAP 1.1 wants the action as a quoted string, hence the escaped quotes.
    const std::string actionHeader = "SOAPAction: \"" + action + "\"";
    for (const char* h :
        {"Content-Type: text/xml; charset=utf-8", actionHeader.c_str(), "Expect:"}) {
        // The header "Expect:" without a value removes the one curl may add to a POST, which would
        // make it wait for a "100 Continue" before sending the body. On failure curl_slist_append
        // returns null and leaves the old list intact, still owned by headers.
        curl_slist* next = curl_slist_append(headers.get(), h);
        if (next == nullptr) {
            throw belowHttp(inet::kErrorCannotConnect, "out of memory");
        }
        // From the second header on, next is the same list head that headers already owns. A reset
        // without the release would free the list that has just been extended.
        headers.release();
        headers.reset(next);
    }
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, Settings.Url.c_str());
    // Another scheme, such as ftp, fails with CURLE_UNSUPPORTED_PROTOCOL and is reported as 12006.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps only the pointer and does not copy the data, so request has to stay alive and
    // unchanged until PerformCurl returns. The same holds for the header list and for body.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Quillor SOAP");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(Settings.ConnectTimeout.count()));
    // Together with the next option: less than one byte a second, averaged over StallTimeout, ends
    // the call as a timeout (12002).
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(Settings.StallTimeout.count()));
    // A service that keeps sending a byte now and then passes the stall rule: the call as a whole
    // has a deadline too. At least a millisecond: 0 would mean none.
    curl_easy_setopt(
        c, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(Settings.TotalTimeout.count())));
    // Rejects an answer whose announced length is over the limit before its body is read.
    // AppendBody covers answers that announce no length; both ways end in code 12152.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(Settings.MaxAnswerSize));
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OpenCloseOnExecSocket);
    // https endpoints: the server certificate and its name are verified against the system's CAs.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);

    // Order of choice: the proxy from Settings, then the desktop's, then whatever curl finds in
    // the environment.
    std::string proxy = Settings.Proxy;
    if (proxy.empty()) {
        // The desktop's proxy settings; without them libcurl follows http_proxy and no_proxy.
        proxy = GetDesktopProxy();
        if (!proxy.empty()) {
            if (const char* noProxy = std::getenv("no_proxy")) {
                curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy);
            }
        }
    }
    // The option stays unset when no proxy is known. Setting it to an empty string would switch
    // proxies off and also make curl ignore http_proxy.
    if (!proxy.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    }
    // The stored login belongs to whichever proxy is in use, also one that libcurl takes from
    // http_proxy; without a proxy it is not used.
    if (!Settings.ProxyUserName.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, Settings.ProxyUserName.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, Settings.ProxyPassword.c_str());
        // Lets curl choose among the authentication methods that the proxy offers.
        curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }

    std::string reason;
    const CURLcode rc = PerformCurl(c, reason);
    // Tested before rc, because the abort from AppendBody reaches curl as a write error, which
    // InetCodeFor would report as a reset connection (12031).
    if (body.TooLarge) {
        throw belowHttp(inet::kErrorInvalidServerResponse,
            "the answer exceeds " + std::to_string(Settings.MaxAnswerSize) + " bytes");
    }
    if (rc != CURLE_OK) {
        throw belowHttp(InetCodeFor(rc), reason);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status == 500) {
        // A fault travels with status 500; anything else with 500 is a plain HTTP failure.
        try {
            // The result is dropped; the call matters only for the fault it may throw. A readable
            // envelope without a fault, or an unreadable body, falls through to the HTTP exception
            // below.
            ParseSoapResponse(body.Text);
        } catch (const ESOAPFault&) {
            throw;
        } catch (const ESOAPInvalidAnswer&) {
        }
        throw ESOAPHTTPException(
            500, ReasonPhrase(500) + " - URL:" + Settings.Url + " - SOAPAction:" + action);
    }
    // Redirects are not followed, so a 302 ends here as a failure with StatusCode 302.
    if (status < 200 || status >= 300) {
        throw ESOAPHTTPException(static_cast<int>(status),
            ReasonPhrase(status) + " - URL:" + Settings.Url + " - SOAPAction:" + action);
    }
    // A fault sent with a success status is raised here as ESOAPFault too.
    return ParseSoapResponse(body.Text);
}

} // namespace quillor
