#include "engine/verify.h"

#include "common/base64.h"
#include "common/finally.h"
#include "common/text.h"
#include "cryptoservice/cryptoservice.h"
#include "engine/simplesignverify.h"
#include "platform/chain.h"
#include "platform/cmsverify.h"
#include "platform/keycontainer.h"
#include "platform/lasterror.h"

#include <stdexcept>
#include <utility>

namespace quillor {

namespace {

constexpr std::pair<std::uint32_t, const char*> kChainErrorTexts[] = {
    {0x1, "Этот сертификат или один из сертификатов в цепочке сертификатов просрочен."},
    {0x2,
        "Сертификаты в цепочке сертификатов имеют неверную последовательность вложения по "
        "времени."},
    {0x4,
        "Этот сертификат или один из сертификатов в цепочке сертификатов отозван (не имеет "
        "доверия)."},
    {0x8,
        "Этот сертификат или один из сертификатов в цепочке сертификатов имеет неверную цифровую "
        "подпись."},
    {0x10,
        "Этот сертификат или цепочка сертификатов не предназначены для указанного использования."},
    {0x20,
        "Этот сертификат или цепочка сертификатов основаны на недоверенном корневом сертификате."},
    {0x40,
        "Статус (состояние) отзыва этого сертификата или одного из сертификатов в цепочке "
        "сертификатов неопределен."},
    {0x80,
        "Один из сертификатов в цепочке сертификатов выпущен удостоверяющим центром, сертификат "
        "которого подписан проверяемым сертификатом."},
    {0x100, "Один из сертификатов имеет расширение, которое не действует."},
    {0x200,
        "Этот сертификат или один из сертификатов в цепочке сертификатов имеет политику "
        "ограничения расширений, а другой из выпущенных сертификатов имеет запрет на политику "
        "отображения расширений, или не имеет расширений требуемых политикой издателя "
        "сертификата."},
    {0x400,
        "Этот сертификат или один из сертификатов в цепочке сертификатов имеет ограничение "
        "основных расширений, и либо сертификат не может использоваться для издания сертификата, "
        "либо максимальная длина цепочки сертификатов превышена."},
    {0x800,
        "Этот сертификат или один из сертификатов в цепочке сертификатов имеет неверное "
        "ограничение расширения имени."},
    {0x1000,
        "Этот сертификат или один из сертификатов в цепочке сертификатов имеет ограничение "
        "расширения имени которое содержит неподдерживаемые поля.)"},
    {0x2000,
        "Этот сертификат или один из сертификатов в цепочке сертификатов имеет ограничение "
        "расширения имени, и ограничение имени отсутствует для одного из имен выбранных в конечном "
        "сертификате."},
    {0x4000,
        "Этот сертификат или один из сертификатов в цепочке сертификатов имеет ограничение "
        "расширения имени и в нем не разрешается ограничение имени выбранного в конце "
        "сертификата."},
    {0x8000,
        "Этот сертификат или один из сертификатов в цепочке сертификатов имеет ограничение "
        "расширения имени, и одно из имен в конечном сертификате исключено."},
    {0x1000000,
        "Состояние отзыва сертификата или одного из сертификатов в цепочке сертификатов недоступно "
        "или устарело."},
    {0x2000000,
        "Конечный сертификат не имеет никакой результирующей политики выдачи, и один из "
        "сертификатов центра сертификации имеет политику ограничения расширений требующую ее."},
    {0x4000000, "Сертификат является недоверенным в явной форме."},
    {0x8000000, "Сертификат не поддерживает критическое расширение."},
    {0x10000, "Цепочка сертификатов не является законченной."},
    {0x20000,
        "Список доверия сертификатов использованный для построения цепочки сертификатов является "
        "просроченным."},
    {0x40000,
        "Список доверия сертификатов использованный для построения цепочки сертификатов не имеет "
        "верной цифровой подписи."},
    {0x80000,
        "Список доверия сертификатов использованный для построения цепочки сертификатов не "
        "предназначен для данного использования."},
};

constexpr std::pair<std::uint32_t, const char*> kChainInfoTexts[] = {
    {0x1, "Точное соответствие сертификата издателя было найдено для этого сертификата."},
    {0x2, "Совпадение по ключу сертификата издателя было найдено для этого сертификата."},
    {0x4, "Совпадение по имени сертификата издателя было найдено для этого сертификата."},
    {0x8, "Это самоподписанный сертификат."},
    {0x10000, "Построенная цепочка сертификатов является полной."},
    {0x100, "Сертификат или цепочка сертификатов имеют предпочитаемого издателя."},
    {0x200, "Для цепочки существует политика выдачи."},
    {0x400, "Заданы действующие ограничения имен для всех пространств имен, в том числе UPN."},
    {0x800, "Это сертификат с одноранговым доверием."},
    {0x1000, "Срок действия списка отозванных сертификатов этого сертификата продлен."},
    {0x2000,
        "Сертификат найден в хранилище, указатель на которое задан в члене hExclusiveRoot или "
        "hExclusiveTrustedPeople структуры CERT_CHAIN_ENGINE_CONFIG."},
};

constexpr std::pair<int, const char*> kReasonTexts[] = {
    {0, "Не указана"},
    {1, "Компрометация ключа"},
    {2, "Компрометация ЦС"},
    {3, "Изменение принадлежности"},
    {4, "Сертификат заменен"},
    {5, "Прекращение работы"},
    {6, "Приостановление действия"},
    {8, "Удаление из СОС"},
    {9, "Изменение полномочий"},
    {10, "Компрометация"},
};

template <std::size_t N>
std::string bitTexts(const std::pair<std::uint32_t, const char*> (&table)[N], std::uint32_t status,
    const char* unknownPrefix)
{
    std::string text;
    for (const auto& [bit, line] : table) {
        if ((status & bit) != 0) {
            text += line;
            text += "\r\n";
        }
    }
    if (text.empty()) {
        text = unknownPrefix + std::to_string(static_cast<std::int32_t>(status));
    }
    return text;
}

constexpr std::uint32_t kAvestVerifyRevocation = 0x8000000;
constexpr std::uint32_t kAvestAttrSignatureValue = 18;
constexpr std::uint32_t kAvestAttrCertEncoded = 45;

} // namespace

std::string ChainErrorStatusText(std::uint32_t status)
{
    return bitTexts(
        kChainErrorTexts, status, "Неизвестная ошибка при проверке состояния сертификата : ");
}

std::string ChainInfoStatusText(std::uint32_t status)
{
    return bitTexts(kChainInfoTexts, status, "Неизвестный статус состояния сертификата : ");
}

std::string RevocationReasonText(int reasonCode)
{
    for (const auto& [code, text] : kReasonTexts) {
        if (code == reasonCode) {
            return std::string("Сертификат или подпись была отозвана.\r\nПричина : ") + text;
        }
    }
    return {};
}

// ---- TSimpleSignVerify::Verify ---------------------------------------------------------------

void TSimpleSignVerify::Verify(const std::string& msText, const std::string& msSignature,
    TEDInfo& EDInfo, TCertInfo& CertificateInfo, TDateTime RevocationCheckingTime)
{
    Verify(msText, msSignature, EDInfo, CertificateInfo, 421, kDefaultCryptoServer,
        kDefaultCryptoPort, kDefaultCryptoSendTimeOut, kDefaultCryptoReciveTimeOut,
        RevocationCheckingTime);
}

void TSimpleSignVerify::Verify(const std::string& msText, const std::string& msSignature,
    TEDInfo& EDInfo, TCertInfo& CertificateInfo, std::int32_t iProviderType,
    TDateTime RevocationCheckingTime)
{
    Verify(msText, msSignature, EDInfo, CertificateInfo, iProviderType, utf8ToAnsi(CryptoServer),
        CryptoPort, CryptoSendTimeOut, CryptoReciveTimeOut, RevocationCheckingTime);
}

void TSimpleSignVerify::Verify(const std::string& msText, const std::string& msSignature,
    TEDInfo& EDInfo, TCertInfo& CertificateInfo, std::int32_t iProviderType,
    const std::string& ipAddressCS, std::int32_t portCS, std::int32_t sendTimeoutCS,
    std::int32_t reciveTimeoutCS, TDateTime RevocationCheckingTime)
{
    EDInfo.Valid = false;
    EDInfo.SignValid = false;
    EDInfo.CertValid = false;
    EDInfo.CertTrustStatusErrorDescription.clear();
    EDInfo.CertTrustStatusInfoDescription.clear();
    CertificateInfo.SetProviderType(static_cast<std::uint32_t>(iProviderType));
    if (!FIsAvestChecked) {
        GetCryptoProvidersType();
    }
    const auto type = static_cast<std::uint32_t>(iProviderType);
    if (type == CRYPTOSERVICE_PROVIDER_TYPE) {
        VerifyCryptoService(msText, msSignature, EDInfo, CertificateInfo, ipAddressCS, portCS,
            sendTimeoutCS, reciveTimeoutCS);
    } else if (type >= 420 && type <= 424 && IsAvestBound()) {
        VerifyAvest(msText, msSignature, EDInfo, CertificateInfo, RevocationCheckingTime);
    } else {
        VerifyCryptoApi(msText, msSignature, EDInfo, CertificateInfo, type);
    }
}

void TSimpleSignVerify::VerifyCryptoService(const std::string& text, const std::string& signature,
    TEDInfo& info, TCertInfo& certificateInfo, const std::string& server, std::int32_t port,
    std::int32_t sendTimeout, std::int32_t reciveTimeout)
{
    TVerifyInfo verification;
    TCertificateInfo record;
    std::string errorMessage;
    if (VerifySignatureWithCS(text, signature, verification, record, errorMessage, server, port,
            sendTimeout, reciveTimeout)) {
        GetCertificateInfoFromCryptoService(certificateInfo, record, &verification);
    }
    if (!errorMessage.empty()) {
        throw std::runtime_error(errorMessage);
    }
    info.SignValid = verification.SignatureValid;
    info.CertValid = verification.CertificateValid;
    if (!info.SignValid) {
        info.CertTrustStatusErrorDescription = verification.SignatureValidDescription;
    }
    if (!info.CertValid) {
        info.CertTrustStatusErrorDescription = verification.CertificateValidDescription;
    }
    info.Valid = info.SignValid && info.CertValid;
    if (info.Valid) {
        info.CertTrustStatusInfoDescription = kVerifiedPreferredIssuerText;
    }
}

void TSimpleSignVerify::VerifyAvest(const std::string& text, const std::string& signatureBytes,
    TEDInfo& info, TCertInfo& certificateInfo, TDateTime revocationCheckingTime)
{
    auto& api = AvCm();
    AvCmHandle session = 0;
    CheckAvCmResult("AvCmLogin", api.AvCmLogin(0, 0, &session, 4), session);
    Finally logout([&] { api.AvCmLogout(session, 0); });

    AvCmHandle message = 0;
    CheckAvCmResult("AvCmOpenMsg",
        api.AvCmOpenMsg(session, signatureBytes.data(),
            static_cast<std::uint32_t>(signatureBytes.size()), &message, 0x200),
        session);
    Finally closeMessage([&] { api.AvCmCloseHandle(message, 0); });

    CheckAvCmResult("AvCmSetMsgContent",
        api.AvCmSetMsgContent(message, text.data(), static_cast<std::uint32_t>(text.size()), 0),
        session);

    AvCmHandle signature = 0;
    CheckAvCmResult("AvCmGetMsgSign", api.AvCmGetMsgSign(message, 0, &signature, 0), session);
    Finally closeSignature([&] { api.AvCmCloseHandle(signature, 0); });

    AvCmHandle certificate = 0;
    CheckAvCmResult(
        "AvCmFindCertBySign", api.AvCmFindCertBySign(signature, &certificate, 0), session);
    Finally closeCertificate([&] { api.AvCmCloseHandle(certificate, 0); });

    CheckAvCmResult("AvCmMsgVerifySign",
        api.AvCmMsgVerifySign(
            message, certificate, revocationCheckingTime > 0 ? kAvestVerifyRevocation : 0),
        session);
    info.SignValid = true;
    info.CertValid = true;

    {
        std::uint32_t length = 0;
        CheckAvCmResult("AvCmGetSignAttr1",
            api.AvCmGetSignAttr(signature, kAvestAttrSignatureValue, 0, nullptr, &length, 0),
            session);
        std::string value(length, '\0');
        CheckAvCmResult("AvCmGetSignAttr2",
            api.AvCmGetSignAttr(signature, kAvestAttrSignatureValue, 0, value.data(), &length, 0),
            session);
        value.resize(std::min<std::size_t>(length, value.size()));
        EncodeMIME(value, info.SignatureValue);
    }

    {
        // The encoding is no list attribute: the call takes no index (a null address).
        std::uint32_t length = 0;
        CheckAvCmResult("AvCmGetCertAttr1",
            api.AvCmGetCertAttr(certificate, kAvestAttrCertEncoded, nullptr, nullptr, &length, 0),
            session);
        std::string der(length, '\0');
        CheckAvCmResult("AvCmGetCertAttr2",
            api.AvCmGetCertAttr(
                certificate, kAvestAttrCertEncoded, nullptr, der.data(), &length, 0),
            session);
        der.resize(std::min<std::size_t>(length, der.size()));
        auto cert = platform::x509FromDer(der);
        if (!cert) {
            platform::setLastError(platform::CRYPT_E_ASN1_BADTAG);
        }
        CheckCryptoResult(cert != nullptr);
        GetCertificateInfoFromContext(cert.get(), &certificateInfo);
        if (revocationCheckingTime > 0) {
            certificateInfo.SetSigningTime(revocationCheckingTime);
        }
    }

    if (FIsAvestBelProExists) {
        const AvCmCertSelector selector {AVCM_ATTR_CERT, 0, &message};
        AvCmHandle enumeration = 0;
        const auto opened = api.AvCmOpenCertEnum(session, 1, &selector, &enumeration, 0);
        if (opened != AVCM_E_NOTHING_TO_ENUM) {
            CheckAvCmResult("AvCmOpenCertEnumAttr", opened, session);
            Finally closeEnumeration([&] { api.AvCmCloseHandle(enumeration, 0); });
            std::uint32_t flags = 0x80;
            for (;;) {
                AvCmHandle element = 0;
                const auto got = api.AvCmEnumGet(enumeration, &element, flags);
                flags = 0x40;
                if (got == AVCM_E_ENUM_END) {
                    break;
                }
                CheckAvCmResult("AvCmEnumGetAttr", got, session);
                Finally closeElement([&] { api.AvCmCloseHandle(element, 0); });
                const std::uint32_t second = 1026;
                const AvCmStatusParam param {1025, &second};
                std::uint32_t status = 0;
                std::uint32_t status2 = 0;
                CheckAvCmResult("AvCmVerifyCertStatus",
                    api.AvCmVerifyCertStatus(element, 1, &param, &status, &status2, 0), session);
                if (status != 0) {
                    MergeAvestAttrCertInfo(session, element, certificateInfo);
                }
            }
        }
    }

    info.Valid = info.SignValid && info.CertValid;
    if (info.Valid) {
        info.CertTrustStatusInfoDescription = kVerifiedPreferredIssuerText;
    }
}

void TSimpleSignVerify::VerifyCryptoApi(const std::string& text, const std::string& signature,
    TEDInfo& info, TCertInfo& certificateInfo, std::uint32_t providerType)
{
    using namespace platform;
    if (SiteCRL == scFile && DirectoryCRL.empty()) {
        throw std::runtime_error(Name + ": Не задано свойство DirectoryCRL ");
    }
    const int signers = messageSignerCount(signature);
    if (signers == -1) {
        CheckCryptoResult(false);
    }
    if (signers == 0) {
        throw std::runtime_error("Нет ни одного подписчика");
    }

    CmsPtr message;
    CheckCryptoResult(openSignedMessage(signature, message));

    TDateTime signingTime = 0;
    {
        bool present = false;
        UtcFields fields {};
        CheckCryptoResult(firstSignerSigningTime(message.get(), present, fields));
        if (present) {
            // Day count from the 100-nanosecond count, as the fields stand (no zone shift).
            TDateTime value = 0;
            if (tryEncodeDateTime({fields.year, fields.month, fields.day, fields.hour,
                                      fields.minute, fields.second},
                    value)) {
                signingTime = fromFileTime(toFileTime(value));
            }
        }
    }

    auto context = CryptContext::acquire("", "", providerType, CRYPT_VERIFYCONTEXT);
    CheckCryptoResult(context != nullptr);

    X509Ptr signer;
    CheckCryptoResult(verifyDetachedSignature(message.get(), text, signer));
    info.SignValid = true;

    GetCertificateInfoFromContext(signer.get(), &certificateInfo);
    certificateInfo.SetSigningTime(signingTime);

    std::vector<X509Ptr> carried = messageCertificates(message.get());
    std::vector<const X509*> extra;
    for (const auto& cert : carried) {
        extra.push_back(cert.get());
    }
    const std::uint32_t flags = SiteCRL == scStore
        ? CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY | CERT_CHAIN_REVOCATION_CHECK_CHAIN
        : CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
    ChainTrustStatus status;
    CheckCryptoResult(
        getCertificateChain(ChainEngine == ceLocalMachine ? ChainEngineKind::LocalMachine
                                                          : ChainEngineKind::CurrentUser,
            signer.get(), extra, signingTime != 0 ? toTimeTUtc(signingTime) : 0, flags, status));

    if (status.errorStatus != 0) {
        info.CertValid = false;
        info.CertTrustStatusErrorDescription = ChainErrorStatusText(status.errorStatus);
    } else {
        info.CertValid = true;
        info.CertTrustStatusInfoDescription = "\r\n" + ChainInfoStatusText(status.infoStatus);
        if (SiteCRL == scFile) {
            CheckRevocationListFiles(signer.get(), info);
        }
    }
    info.Valid = info.SignValid && info.CertValid;
}

} // namespace quillor
