#include "app/request_handler.h"

#include "app/data_code_page.h"
#include "app/json_writer.h"
#include "app/log.h"
#include "app/params.h"
#include "app/quoted_value.h"
#include "common/mainthread.h"
#include "common/text.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>

namespace quillor {

namespace {

constexpr std::array<std::string_view, 4> kAccessControl = {
    "access-control-allow-origin: *",
    "access-control-allow-methods: post, options",
    "access-control-max-age: 1000",
    "access-control-allow-headers: origin, content-type, accept",
};

// Far beyond any name or container identifier a page sends; a longer one is refused before it is
// copied, lower-cased and quoted (a 128 MiB identifier cost seven times its size on its way to
// the error answer).
constexpr std::size_t kMaxParamName = 256;
constexpr std::size_t kMaxCertificateId = 4096;

void SetAnswerHeaders(THttpResponse& response)
{
    response.Headers.clear();
    response.Headers.reserve(2 + std::size(kAccessControl));
    response.Headers.emplace_back("Content-Type", "text/html; charset=UTF-8");
    response.Headers.emplace_back("Content-Encoding", "UTF-8");
    for (const auto line : kAccessControl) {
        const auto colon = line.find(':');
        response.Headers.emplace_back(
            std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
}

std::string OperationLabel(const std::string& upperDocument)
{
    if (upperDocument == "/GETCERTS") {
        return "ошибка при поиске сертификатов";
    }
    if (upperDocument == "/CHECKCRYPTOSERVICE") {
        return "ошибка при проверке состояния криптосервиса";
    }
    return "ошибка при выработке ЭЦП";
}

std::string_view ParsingLine(const std::string_view command)
{
    if (command == "GENERATEKEYS") {
        return "разбор параметров для выработки запроса на получение СОК";
    }
    if (command == "LOADATTRCERTIFICATE") {
        return "разбор параметров для импорта атрибутного сертификата в хранилище";
    }
    return "разбор параметров для выработки ЭЦП";
}

bool AllParametersReceived(const std::string_view command, std::size_t lines)
{
    if (command == "LOADATTRCERTIFICATE" && lines == 1) {
        return true;
    }
    if (command != "GENERATEKEYS" && lines == 4) {
        return true;
    }
    return command == "GENERATEKEYS" && lines == 1;
}

// The parameters of a request: decoded, split, checked and converted.
TCommandValues ReadValues(const TCommandInfo& command, const std::string& requestId,
    std::string&& paramText, const std::optional<TParamScan>& scan,
    const std::function<TDateTime()>& clock)
{
    const std::string_view name = command.Name;
    WriteRequestDebugLog(lkInfo, requestId, ParsingLine(name));
    // A large body was scanned as it arrived: its bytes are not read again here. Other texts are
    // read by the same scan now.
    const bool scanned = scan && scan->Covers(paramText);
    std::optional<TParamScan> scanNow;
    if (!scanned) {
        scanNow.emplace();
        scanNow->Read(paramText, true);
    }
    const TParamScan& lineScan = scanned ? *scan : *scanNow;
    // The parameter text is the body's bytes; the page sends UTF-8. Anything else would be signed
    // as different text than the user saw, so it is refused.
    // Plain ASCII (Base64 files, most texts) is valid UTF-8 and reads the same in the code page.
    const bool ascii = lineScan.Ascii();
    if (!ascii && !IsValidUtf8(paramText)) {
        throw std::runtime_error("Параметры запроса переданы не в кодировке UTF-8");
    }
    std::vector<std::string_view> lines; // views into paramText, until STRING is taken out of it
    lineScan.Lines(paramText, lines);
    for (const std::string_view line : lines) {
        if (line.find('=') > kMaxParamName) {
            throw std::runtime_error("Слишком длинное имя параметра");
        }
    }
    WriteRequestDebugLog(lkSuccess, requestId,
        AllParametersReceived(name, lineScan.LineCount()) ? "получены все параметры"
                                                          : "получены не все параметры");

    TCommandValues values;
    const auto takeData = [&] {
        // A digest worked out as the body arrived counts only for the very bytes taken here.
        const auto* digest = scanned && scan->ValueDigest() && scan->DigestedName() == "STRING"
            ? &*scan->ValueDigest()
            : nullptr;
        const auto value = FindParamValue(lines, "STRING");
        const bool digestFits = digest != nullptr && value
            && static_cast<std::size_t>(value->data() - paramText.data()) == digest->Offset
            && value->size() == digest->Size;
        lines.clear(); // they view the text that the value is now taken out of
        values.DataText = TakeParamValue(std::move(paramText), value);
        // ASCII reads the same in the code page: it is held once, as Data.
        if (ascii || (digestFits ? digest->Ascii : IsAscii(values.DataText))) {
            values.Data = std::move(values.DataText);
            values.DataText.clear();
            if (digestFits) {
                values.DataSha256 = digest->Sha256;
            }
        } else {
            values.Data = DataInCodePage(values.DataText, requestId);
        }
    };
    if (command.Class == ccIdCard) {
        takeData();
        if (values.Data.empty()) {
            throw std::runtime_error("Не указан обязательный параметр");
        }
        return values;
    }
    if (name == "LOADATTRCERTIFICATE") {
        values.AttrCertificate = ParamValue(lines, "ATTRCERTIFICATE");
        if (values.AttrCertificate.empty()) {
            throw std::runtime_error("Не передан атрибутный сертификат");
        }
        return values;
    }
    if (FindParamValue(lines, "IDCERT").value_or(std::string_view()).size() > kMaxCertificateId) {
        throw std::runtime_error("Слишком длинный идентификатор сертификата");
    }
    values.CertificateId = ParamValue(lines, "IDCERT");
    values.Password = ParamValue(lines, "PASSWORD");
    const std::string timestamp = ParamValue(lines, "TIMESTAMP");
    takeData();
    if (values.Data.empty()) {
        throw std::runtime_error("Не указан объект для выработки ЭЦП");
    }
    if (name != "GENERATEKEYS") {
        if (values.CertificateId.empty()) {
            throw std::runtime_error("Не указан сертификат для выработки ЭЦП");
        }
        if (!timestamp.empty()) {
            const auto value = ParseDateTime(timestamp, ',');
            if (!value) {
                throw std::runtime_error(InvalidFloatMessage(QuotedValue(timestamp)));
            }
            values.SigningTime = *value;
        } else {
            values.SigningTime = clock();
        }
    }
    return values;
}

} // namespace

const char* const kNoCertificatesMessage = "Нет ни одного подходящего сертификата. \r\nЕсли у вас "
                                           "есть носитель ключевой информации, вставьте его в "
                                           "USB-порт компьютера. \r\nЕсли носителя нет, убедитесь, "
                                           "что CryptoService запущен и повторите операцию";

std::mutex& UpdateCheckLock()
{
    static std::mutex csUpdateCheck;
    return csUpdateCheck;
}

std::mutex& CryptoLock()
{
    static std::mutex csCrypto;
    return csCrypto;
}

std::string MakeRequestId(bool tls)
{
    // Reseeded from the clock for every request. The clock is mixed with entropy drawn once per
    // process and with a request count, so that two requests of the same instant still get
    // different tags: drawing fresh entropy and seeding a Mersenne Twister per request cost more
    // than the rest of a small request.
    static const std::uint64_t kSalt = [] {
        std::random_device entropy;
        return static_cast<std::uint64_t>(entropy()) << 32 | entropy();
    }();
    static std::atomic<std::uint64_t> count {0};
    const auto clock
        = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The splitmix64 finaliser: every bit of the seed reaches every bit of the result.
    std::uint64_t x = clock ^ kSalt ^ (count.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    return std::string("#") + (tls ? "S" : "N") + std::to_string(x % 2147483647u); // 0..2147483646
}

TRequestHandler::TRequestHandler(TRequestEnvironment environment)
    : m_env(std::move(environment))
{
}

TDateTime TRequestHandler::LastRequest() const
{
    std::lock_guard lock(UpdateCheckLock());
    return m_dtLastRequest;
}

namespace {

void ErrorAnswer(THttpResponse& response, const std::string& requestId,
    const std::string& upperDocument, const std::exception& e)
{
    const std::string label = OperationLabel(upperDocument);
    const std::string message = ToLowerUtf8(SanitizeUtf8(e.what()));
    WriteLog(lkError, requestId + " " + label + " (" + message + ")");
    response.Status = 500;
    response.Body = label + " (" + message + ")";
}

} // namespace

THttpWork TRequestHandler::Start(THttpRequest&& request, THttpResponse& response)
{
    if (m_env.CanClose != nullptr && m_env.CanClose->load()) {
        return {};
    }
    std::string requestId = MakeRequestId(request.LocalPort == m_env.DefaultPort);
    const std::string document = SanitizeUtf8(request.Document);
    std::string upperDocument = ToUpperUtf8(document);
    try {
        WriteRequestDebugLog(lkSuccess, requestId, "получен очередной запрос ", document);
        SetAnswerHeaders(response);
        if (request.Method != "POST") {
            throw std::runtime_error("передана неверная команда");
        }
        const bool gateDue = GateDue();
        if (!gateDue && FindCommand(upperDocument) == nullptr) {
            WriteRequestDebugLog(lkError, requestId, "передана неизвестная команда");
            response.Status = 404;
            return {};
        }
        return [this, gateDue, requestId = std::move(requestId),
                   upperDocument = std::move(upperDocument),
                   request = std::move(request)](THttpResponse& answer) mutable {
            try {
                if (gateDue && !PassUpdateGate(requestId)) {
                    return;
                }
                Finish(requestId, upperDocument, std::move(request), answer);
            } catch (const std::exception& e) {
                ErrorAnswer(answer, requestId, upperDocument, e);
            }
        };
    } catch (const std::exception& e) {
        ErrorAnswer(response, requestId, upperDocument, e);
        return {};
    }
}

void TRequestHandler::HTTPServerCommandGet(THttpRequest&& request, THttpResponse& response)
{
    if (THttpWork work = Start(std::move(request), response)) {
        work(response);
    }
}

void TRequestHandler::Finish(const std::string& requestId, const std::string& upperDocument,
    THttpRequest&& request, THttpResponse& response)
{
    const TCommandInfo* command = FindCommand(upperDocument);
    if (command == nullptr) {
        WriteRequestDebugLog(lkError, requestId, "передана неизвестная команда");
        response.Status = 404;
        return;
    }
    WriteRequestDebugLog(lkInfo, requestId, "команда распознана");
    Execute(*command, requestId, std::move(request), response);
}

bool TRequestHandler::GateDue() const
{
    return std::floor(m_env.Clock()) > m_lastRequestDay.load();
}

bool TRequestHandler::PassUpdateGate(const std::string& requestId)
{
    std::lock_guard lock(UpdateCheckLock());
    // Closing while this request waited for the lock: no check is started any more.
    if (m_env.CanClose != nullptr && m_env.CanClose->load()) {
        return false;
    }
    // Published once the checks are over: until then other requests wait here for the lock.
    const auto passed = [this] {
        m_lastRequestDay.store(std::floor(m_dtLastRequest));
        return true;
    };
    if (std::floor(m_env.Clock()) <= std::floor(m_dtLastRequest)) {
        return passed();
    }
    IUpdateChecks* checks = m_env.UpdateChecks;
    const auto checkSecurityPackage = [&] {
        if (checks != nullptr) {
            TMainThread::Call(
                [&] { checks->CheckSecurityPackage(requestId); }); // WM_CHECK_UPDATE_SSL
        }
    };
    try {
        if (!m_env.CheckUpdate) {
            m_dtLastRequest = m_env.Clock();
            WriteLog(lkWarning, "проверка обновлений не выполнялась");
            checkSecurityPackage();
            return passed();
        }
        const int result = checks == nullptr ? 0 : TMainThread::CallFor<int>([&] {
            return checks->CheckProgramUpdate(requestId);
        }); // WM_CHECK_UPDATE_APP
        if (result == 0) {
            m_dtLastRequest = m_env.Clock();
            checkSecurityPackage();
            return passed();
        }
        if (result == 1) {
            // The updater has been started: this process ends.
            if (m_env.CanClose != nullptr) {
                m_env.CanClose->store(true);
            }
            if (m_env.Quit) {
                m_env.Quit();
            }
        }
    } catch (const EMainThreadEnded&) {
        // The program is closing: the request is not served.
    }
    return false;
}

void TRequestHandler::Execute(const TCommandInfo& command, const std::string& requestId,
    THttpRequest&& request, THttpResponse& response)
{
    const std::string name(command.Name);
    TCommandValues values;
    if (name != "GETCERTS" && name != "CHECKCRYPTOSERVICE") {
        values = ReadValues(
            command, requestId, std::move(request.ParamText), request.Scan, m_env.Clock);
    }
    const TCommandBody* body = m_env.Bodies != nullptr ? m_env.Bodies->Find(name) : nullptr;
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();

    if (command.Class == ccIdCard) {
        WriteDebugLog(lkSuccess, "запрос на подписание ID-картой");
        if (body == nullptr) {
            throw std::runtime_error("Команда не поддерживается этой версией программы");
        }
        TCommandContext context(name, requestId, std::move(values), nullptr, answer);
        (*body)(context);
        response.Body = JsonText(answer);
        return;
    }

    std::unique_ptr<TContainerListBase> containers;
    if (name != "CHECKCRYPTOSERVICE" && name != "GENERATEKEYS") {
        {
            std::lock_guard lock(CryptoLock());
            WriteRequestDebugLog(lkInfo, requestId, "запрос на получение перечня сертификатов");
            if (m_env.CertificateSource != nullptr) {
                containers = m_env.CertificateSource->GetContainerList(requestId);
            }
        }
        if (!containers || containers->Count() == 0) {
            throw std::runtime_error(kNoCertificatesMessage);
        }
        // Outside csCrypto: the line waits for the main thread, other requests need not wait too.
        WriteLog(lkInfo,
            requestId + " " + "найдено контейнеров с личными сертификатами: "
                + std::to_string(containers->Count()));
    }
    if (body == nullptr) {
        throw std::runtime_error("Команда не поддерживается этой версией программы");
    }
    TCommandContext context(name, requestId, std::move(values), containers.get(), answer);
    (*body)(context);
    WriteRequestDebugLog(lkInfo, requestId, "отправка ответа");
    response.Body = JsonText(answer);
}

} // namespace quillor
