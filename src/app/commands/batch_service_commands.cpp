#include "app/commands/batch_service_commands.h"

#include "app/commands/engine_commands.h"
#include "common/base64.h"
#include "common/text.h"
#include "engine/simplesignverify.h"

#include <stdexcept>

namespace quillor {

namespace {

// Whether Data reads the same as UTF-8: all ASCII (which the parameters already found out, so a
// list of tens of megabytes is not read once more for it), in a code page whose ASCII half is
// ASCII.
bool IsSameAsUtf8(const TCommandValues& values)
{
    std::string ascii(0x80, '\0');
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        ascii[i] = static_cast<char>(i);
    }
    return values.DataIsAscii() && AnsiToUtf8(ascii) == ascii;
}

} // namespace

TCommandBody MakeSignArrayCommand(std::shared_ptr<TSimpleSignVerify> engine,
    std::shared_ptr<TPasswordThrottle> throttle, bool aFiles)
{
    return [engine, throttle, aFiles](TCommandContext& context) {
        const TContainerInfo& chosen = ChooseContainer(context);
        TCertInfo certificateInfo;
        std::string signatures;
        SignWithKey(context, *throttle, chosen, [&] {
            context.Debug(lkInfo,
                aFiles ? "запрос на выработку ЭЦП для списка документов"
                       : "запрос на выработку ЭЦП для списка строк");
            // Back to text for the engine; ASCII (Base64 files above all) reads the same in both,
            // so a large list is not copied for nothing.
            const std::string& data = context.Values.Data;
            const bool same = IsSameAsUtf8(context.Values);
            const std::string converted = same ? std::string() : AnsiToUtf8(data);
            engine->SignStringArrayByCont(&chosen, context.Values.Password, same ? data : converted,
                signatures, certificateInfo, context.Values.SigningTime, aFiles);
        });
        nlohmann::ordered_json inner = nlohmann::ordered_json::object();
        inner["SignaturesBase64List"] = signatures;
        context.Answer["SignatureInfo"] = std::move(inner);
    };
}

TCommandBody MakeIdCardCommand(std::shared_ptr<TSimpleSignVerify> engine, bool aList, bool aFiles)
{
    return [engine, aList, aFiles](TCommandContext& context) {
        // No engine lock: the card-reader service may wait minutes for the user's PIN.
        std::string signatures;
        engine->SignStringArrayByIDCRD(AnsiToUtf8(context.Values.Data), signatures, aFiles);
        nlohmann::ordered_json inner = nlohmann::ordered_json::object();
        inner[aList ? "SignaturesBase64List" : "SignatureBase64"] = signatures;
        context.Answer["SignatureInfo"] = std::move(inner);
    };
}

TCommandBody MakeCheckCryptoServiceCommand(std::shared_ptr<TSimpleSignVerify> engine)
{
    return [engine](TCommandContext& context) {
        bool live = false;
        std::string message;
        {
            std::lock_guard lock(CryptoLock());
            engine->CheckIsCryptoServiceLive(live, message);
        }
        context.Answer["CryptoServiceState"] = live ? "True" : "False";
        context.Answer["CryptoServiceMessage"] = message;
    };
}

TCommandBody MakeLoadAttrCertificateCommand(std::shared_ptr<TSimpleSignVerify> engine)
{
    return [engine](TCommandContext& context) {
        // Text that is not Base64 leaves the stream empty; the import then reports it.
        std::string certificate;
        Base64ToStream(context.Values.AttrCertificate, certificate);
        std::lock_guard lock(CryptoLock());
        context.Debug(lkInfo, "запрос на импорт атрибутного сертификата");
        engine->ImportAvestAttrCertifite(certificate);
    };
}

TCommandBody MakeGenerateKeysCommand(std::shared_ptr<TSimpleSignVerify> engine)
{
    return [engine](TCommandContext& context) {
        // The subscriber data goes over as UTF-16LE after its trip through the 8-bit code page.
        const std::string subscriberInfo = StringToStream(AnsiToUtf8(context.Values.Data));
        std::string request;
        std::string signPublicKey;
        std::string crptPublicKey;
        {
            std::lock_guard lock(CryptoLock());
            context.Debug(lkInfo, "запрос на выработку заявки");
            engine->GenerateContactKeys(subscriberInfo, request, signPublicKey, crptPublicKey);
        }
        context.Debug(lkInfo, "преобразование запроса на получение СОК");
        std::string requestText;
        StreamToBase64(request, requestText);
        context.Answer["CertificateRequest"] = requestText;
        context.Answer["PublicKeyForSign"] = signPublicKey;
        context.Answer["PublicKeyForEncrypt"] = crptPublicKey;
    };
}

} // namespace quillor
