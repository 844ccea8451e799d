#include "idcard/idcard_client.h"

#include "common/curl_call.h"
#include "common/text.h"
#include "idcard/result_codes.h"

#include <charconv>
#include <cmath>
#include <curl/curl.h>
#include <limits>
#include <mutex>

namespace quillor {

namespace {

// A signature answer is a few kilobytes; anything far beyond is not an answer of the service.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

using TJson = nlohmann::ordered_json;

void InitCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string TransportText(const std::string& url, const std::string& reason)
{
    return "Нет связи со службой считывателя ID-карт (" + url + "): " + reason;
}

// Integer conversion of the result code as the run-time library does it: a JSON integer, an
// integral number, or a string holding a decimal integer; anything else is a conversion error.
[[noreturn]] void ThrowNotAnInteger(const std::string& text)
{
    throw std::runtime_error("'" + text + "' is not a valid integer value");
}

int IntegerFromText(const std::string& text)
{
    std::size_t pos = 0;
    while (pos < text.size() && text[pos] == ' ') {
        ++pos; // leading blanks are accepted, trailing ones are not
    }
    const char* first = text.data() + pos;
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') {
            ThrowNotAnInteger(text);
        }
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || first == last) {
        ThrowNotAnInteger(text);
    }
    return value;
}

int ResultCode(const TJson& value)
{
    switch (value.type()) {
    case TJson::value_t::null:
        return kIdCardNoResultCode;
    case TJson::value_t::number_integer: {
        const auto v = value.get<std::int64_t>();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
            ThrowNotAnInteger(value.dump());
        }
        return static_cast<int>(v);
    }
    case TJson::value_t::number_unsigned: {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
            ThrowNotAnInteger(value.dump());
        }
        return static_cast<int>(v);
    }
    case TJson::value_t::number_float: {
        const double v = value.get<double>();
        if (std::trunc(v) != v || v < std::numeric_limits<int>::min()
            || v > std::numeric_limits<int>::max()) {
            ThrowNotAnInteger(value.dump());
        }
        return static_cast<int>(v);
    }
    case TJson::value_t::string:
        return IntegerFromText(value.get<std::string>());
    default:
        ThrowNotAnInteger(value.dump());
    }
}

} // namespace

// The HTTP client of one request: a libcurl easy handle and its header list.
struct TIdCardHttp {
    TCurlHandle Handle;
    TCurlList Headers;
    std::string Body;
    bool TooLarge = false;

    TIdCardHttp()
    {
        InitCurlOnce();
        Handle.reset(curl_easy_init());
        if (!Handle) {
            throw EIdCardTransportError("Не удалось создать HTTP-клиент");
        }
    }

    static std::size_t OnData(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto* self = static_cast<TIdCardHttp*>(user);
        const std::size_t bytes = size * count;
        if (self->Body.size() + bytes > kMaxAnswerBytes) {
            self->TooLarge = true;
            return 0; // aborts the transfer
        }
        self->Body.append(data, bytes);
        return bytes;
    }

    void AddHeader(const char* line)
    {
        curl_slist* next = curl_slist_append(Headers.get(), line);
        if (!next) {
            throw EIdCardTransportError("Не удалось подготовить HTTP-запрос");
        }
        Headers.release();
        Headers.reset(next);
    }

    // POSTs the body and returns the HTTP status; the answer body is in `body`.
    long Post(const std::string& url, const std::string& content)
    {
        CURL* h = Handle.get();
        Body.clear();
        TooLarge = false;
        AddHeader("Content-Type: application/json; charset=utf-8");
        AddHeader("Expect:"); // the service expects the Body at once, without 100-continue
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, content.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, Headers.get());
        // The service is local: never route it through a proxy from the environment.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // No read time-out: the user may spend minutes at the service's PIN prompt. Keep-alive
        // probes still notice a peer that vanished without closing the connection.
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TIdCardHttp::OnData);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenCloseOnExecSocket);

        std::string reason;
        const CURLcode rc = PerformCurl(h, reason);
        if (TooLarge) {
            throw EIdCardTransportError(TransportText(url, "ответ службы слишком велик"));
        }
        if (rc != CURLE_OK) {
            throw EIdCardTransportError(TransportText(url, reason));
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
};

TIdCardPostRequestManager::TIdCardPostRequestManager(std::string aIdCardReaderUrl)
    : fIdCardReaderUrl(std::move(aIdCardReaderUrl))
    , fObjJSON(TJson::object())
    , fHTTP(std::make_unique<TIdCardHttp>())
{
}

TIdCardPostRequestManager::~TIdCardPostRequestManager() = default;

void TIdCardPostRequestManager::SendRequestAndReceiveResponse(
    const std::string& aRequest, std::string& aResponse)
{
    aResponse.clear();
    if (const auto colon = aRequest.find(':'); colon != std::string::npos) {
        fObjJSON[aRequest.substr(0, colon)] = aRequest.substr(colon + 1);
    }
    fsJSON = fObjJSON.dump(-1, ' ', false, TJson::error_handler_t::replace);

    const long status = fHTTP->Post(fIdCardReaderUrl, fsJSON);
    // The service reports its own failures with status 400 and the usual JSON body; any other
    // error status carries nothing this client can read.
    if ((status >= 200 && status < 300) || status == 400) {
        aResponse = SanitizeUtf8(fHTTP->Body);
    }
}

std::string ParseIdCardAnswer(const std::string& aResponse)
{
    const TJson answer = TJson::parse(aResponse, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        throw std::runtime_error(kIdCardNoSignatureMessage);
    }
    int code = kIdCardNoResultCode;
    if (const auto error = answer.find("error"); error != answer.end()) {
        code = ResultCode(*error);
    }
    if (code != kIdCardSuccess) {
        throw std::runtime_error(IdCardResultMessage(code));
    }
    const auto sig = answer.find("sig");
    // A success without a usable signature text is no success.
    if (sig == answer.end() || !sig->is_string() || sig->get_ref<const std::string&>().empty()) {
        throw std::runtime_error(kIdCardNoSignatureMessage);
    }
    return sig->get<std::string>();
}

TIDCardOperation::TIDCardOperation(std::string aIdCardReaderUrl)
    : fIdCardReaderUrl(std::move(aIdCardReaderUrl))
{
}

void TIDCardOperation::SignStringIdCard(const std::string& aData, std::string& aSignature)
{
    aSignature.clear();
    TIdCardPostRequestManager manager(fIdCardReaderUrl);
    std::string response;
    manager.SendRequestAndReceiveResponse("data:" + aData, response);
    aSignature = ParseIdCardAnswer(response);
}

void SignStringWithIdCard(
    const std::string& aData, std::string& aSignature, const std::string& aIdCardReaderUrl)
{
    TIDCardOperation operation(aIdCardReaderUrl);
    operation.SignStringIdCard(aData, aSignature);
}

} // namespace quillor
