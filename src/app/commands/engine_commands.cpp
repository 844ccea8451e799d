#include "app/commands/engine_commands.h"

#include "app/log.h"
#include "app/password_throttle.h"
#include "app/quoted_value.h"
#include "app/settings.h"
#include "app/settings_file.h"
#include "common/base64.h"
#include "common/file_trust.h"
#include "common/ini.h"
#include "common/text.h"
#include "engine/batch_sign.h"
#include "engine/simplesignverify.h"
#include "engine/wrong_password.h"

#include <chrono>
#include <stdexcept>

namespace quillor {

namespace {

const TContainerList& ContainersOf(const TCommandContext& context)
{
    const auto* list = dynamic_cast<const TEngineContainerList*>(context.Containers);
    if (list == nullptr) {
        throw std::logic_error("the command needs the engine's container list");
    }
    return list->List;
}

// The name the page shows: a CryptoService key's container name, else the certificate's name.
std::string CertificateName(const TContainerInfo& info)
{
    return info.ProviderType() == CRYPTOSERVICE_PROVIDER_TYPE ? info.ContainerName()
                                                              : info.CertData().CertName;
}

// Whole seconds, rounded up: a wait of 0.3 s reads as 1 s.
std::string Seconds(std::chrono::milliseconds value)
{
    return std::to_string((value.count() + 999) / 1000);
}

} // namespace

const TContainerInfo& ChooseContainer(const TCommandContext& context)
{
    const auto& containers = ContainersOf(context);
    const auto& id = context.Values.CertificateId;
    context.Debug(lkInfo, "поиск сертификата " + QuotedValue(id) + " в имеющемся списке");
    for (std::size_t i = 0; i < containers.Count(); ++i) {
        const TContainerInfo* info = containers.Object(i);
        if (info->FQCN() == id) {
            context.Log(lkInfo, "выбран сертификат \"" + CertificateName(*info) + "\"");
            return *info;
        }
    }
    throw std::runtime_error("Не удалось найти сертификат \"" + QuotedValue(id)
        + "\". \r\nЕсли у вас есть носитель ключевой информации, вставьте его в USB-порт "
          "компьютера. \r\nЕсли носителя нет, убедитесь, что CryptoService запущен и повторите "
          "операцию");
}

void SignWithKey(const TCommandContext& context, TPasswordThrottle& throttle,
    const TContainerInfo& key, const std::function<void()>& sign)
{
    const std::string& name = key.FQCN();
    TAttemptReport report;
    report.Waiting = [&](std::chrono::milliseconds wait) {
        context.Log(lkWarning,
            "ожидание " + Seconds(wait) + " с перед попыткой с ключом \"" + name
                + "\" после неверного пароля");
    };
    report.WrongPassword = [&](unsigned failures, std::chrono::milliseconds delay) {
        context.Log(lkWarning,
            "неверный пароль к ключу \"" + name
                + "\" (неудачных попыток подряд: " + std::to_string(failures)
                + "): следующая попытка с этим ключом не раньше чем через " + Seconds(delay)
                + " с");
    };
    throttle.Run(
        std::to_string(key.ProviderType()) + ":" + name, CryptoLock(), sign,
        [&](const std::exception& failure) { return IsWrongPassword(key, failure); }, report);
}

std::unique_ptr<TContainerListBase> TEngineCertificateSource::GetContainerList(const std::string&)
{
    auto containers = std::make_unique<TEngineContainerList>();
    m_engine->GetContainerList(containers->List, coListWithCert);
    return containers;
}

std::shared_ptr<TSimpleSignVerify> CreateSimpleSignVerify()
{
    auto engine = std::make_shared<TSimpleSignVerify>();
    engine->CryptoServer = "127.0.0.1";
    engine->CryptoPort = 49018;
    engine->CryptoSendTimeOut = 300;
    engine->CryptoReciveTimeOut = 600;
    engine->IdCardReaderURL = "http://localhost:8084/sign_kta_cms";
    engine->LoadSettings(ReadTrustedIni(SettingsFilePath()));
    engine->OnDebug = [](const std::string& text) { WriteDebugLog(lkInfo, text); };
    return engine;
}

TCommandBody MakeGetCertsCommand()
{
    return [](TCommandContext& context) {
        const auto& containers = ContainersOf(context);
        auto list = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < containers.Count(); ++i) {
            const auto& info = *containers.Object(i);
            context.Debug(lkInfo,
                "в ответ на запрос обрабатывается сертификат №" + std::to_string(i + 1) + " из "
                    + std::to_string(containers.Count()) + " \"" + info.FQCN() + "\"");
            nlohmann::ordered_json element = nlohmann::ordered_json::object();
            element["CertificateName"] = CertificateName(info);
            element["CertificateID"] = info.FQCN();
            // A token that needs no login has no password either.
            element["IsNeedPassword"]
                = ToUpperUtf8(info.ProviderName()).find("AVEST CSP") == std::string::npos
                && info.IsPasswordSet();
            list.push_back(std::move(element));
        }
        context.Answer["CertificateList"] = std::move(list);
    };
}

TCommandBody MakeSignStringCommand(
    std::shared_ptr<TSimpleSignVerify> engine, std::shared_ptr<TPasswordThrottle> throttle)
{
    return [engine, throttle](TCommandContext& context) {
        const TContainerInfo& chosen = ChooseContainer(context);
        TCertInfo certificateInfo;
        const std::string& text = context.Values.Data; // the 8-bit bytes (not copied: may be large)
        std::string signature;
        SignWithKey(context, *throttle, chosen, [&] {
            context.Debug(lkInfo, "запрос на выработку ЭЦП");
            engine->SignByCont(&chosen, context.Values.Password, text, signature, &certificateInfo,
                context.Values.SigningTime, context.Values.DataSha256);
        });
        context.Debug(lkInfo, "преобразование подписи");
        std::string signatureText = Base64Encode(signature);
        context.Debug(lkInfo, "добавление информации о криптопровайдере");
        PrefixProviderType(signatureText, static_cast<int>(chosen.ProviderType()));

        nlohmann::ordered_json inner = nlohmann::ordered_json::object();
        inner["SignatureBase64"] = signatureText;
        context.Answer["SignatureInfo"] = std::move(inner);
    };
}

} // namespace quillor
