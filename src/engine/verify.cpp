/*
 * Words the outcome of a signature check and starts the check itself. Chain status words are
 * translated bit by bit through tables, revocation reasons by exact code. The shorter Verify forms
 * only supply connection settings; the longest one resets the result, makes sure providers have
 * been discovered and hands the work to the store that verifies for the provider type. The
 * software store calls back into the chain texts here to fill the descriptions of TEDInfo.
 */
#include "engine/verify.h"

#include "common/text.h"
#include "cryptoservice/cryptoservice.h"
#include "engine/simplesignverify.h"

#include <stdexcept>
#include <utility>

namespace quillor {

namespace {

// One row per bit of the chain's error status. Lines come out in row order, not by numeric value:
// for 0x1010000 the outdated revocation state (0x1000000) is printed before the incomplete chain
// (0x10000). Moving rows therefore changes the text users see.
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

// Bits of the information status, a separate numbering from the error table: 0x8 means a
// self-signed certificate here but a bad signature there, so a status must be looked up in its own
// table.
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

// Plain values compared for equality, not bits to be combined. Code 7 has no row, as X.509 leaves
// it unassigned.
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

// Joins the lines of all set bits that the table knows, each ended by CRLF, the last one too. The
// table is taken by reference to an array so that N is deduced and a new row needs no change here.
template <std::size_t N>
std::string BitTexts(const std::pair<std::uint32_t, const char*> (&table)[N], std::uint32_t status,
    const char* unknownPrefix)
{
    std::string text;
    for (const auto& [bit, line] : table) {
        // Bits are tested independently, so 0x21 yields two lines in the error table: expired,
        // then untrusted root. Each row must hold a single bit, or a partial match would print it.
        if ((status & bit) != 0) {
            text += line;
            text += "\r\n";
        }
    }
    // The number appears only when no row matched. In the error table 0x100000 gives the prefix
    // and 1048576, while 0x100001 gives just the line for 0x1 and the unknown bit goes
    // unmentioned. A status of 0 also ends here and prints 0.
    if (text.empty()) {
        // The cast prints the status as a signed number: 0x80000000 appears as -2147483648.
        text = unknownPrefix + std::to_string(static_cast<std::int32_t>(status));
    }
    return text;
}

} // namespace

// The software store asks for this only when the error status is not 0, so the fallback text there
// means a bit without a row.
std::string ChainErrorStatusText(std::uint32_t status)
{
    return BitTexts(
        kChainErrorTexts, status, "Неизвестная ошибка при проверке состояния сертификата : ");
}

// The store asks for this on every chain without errors, whatever the information bits are; with
// none set the result is the fallback text ending in 0.
std::string ChainInfoStatusText(std::uint32_t status)
{
    return BitTexts(kChainInfoTexts, status, "Неизвестный статус состояния сертификата : ");
}

// Code 4 gives the revoked message with the replaced-certificate reason after it. A code without a
// row, such as 7 or -1, gives an empty string, while 0 is a real code and gives the text for an
// unspecified reason.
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
    // Goes straight to the longest form, so changes to CryptoServer, CryptoPort and the time-outs
    // of this engine have no effect on this call.
    Verify(msText, msSignature, EDInfo, CertificateInfo, 421, kDefaultCryptoServer,
        kDefaultCryptoPort, kDefaultCryptoSendTimeOut, kDefaultCryptoReciveTimeOut,
        RevocationCheckingTime);
}

void TSimpleSignVerify::Verify(const std::string& msText, const std::string& msSignature,
    TEDInfo& EDInfo, TCertInfo& CertificateInfo, std::int32_t iProviderType,
    TDateTime RevocationCheckingTime)
{
    // Only the setting is converted from UTF-8 here. The longest form passes its address on
    // unchanged, so a direct caller has to supply it already in the ANSI encoding.
    Verify(msText, msSignature, EDInfo, CertificateInfo, iProviderType, Utf8ToAnsi(CryptoServer),
        CryptoPort, CryptoSendTimeOut, CryptoReciveTimeOut, RevocationCheckingTime);
}

// Returning normally does not mean the signature is good: the caller has to read EDInfo.Valid.
// With the software store a signature that does not verify raises, whereas an untrusted or expired
// chain returns with CertValid false and a description.
void TSimpleSignVerify::Verify(const std::string& msText, const std::string& msSignature,
    TEDInfo& EDInfo, TCertInfo& CertificateInfo, std::int32_t iProviderType,
    const std::string& ipAddressCS, std::int32_t portCS, std::int32_t sendTimeoutCS,
    std::int32_t reciveTimeoutCS, TDateTime RevocationCheckingTime)
{
    // Cleared before anything can raise, so an EDInfo reused from an earlier call cannot show its
    // old verdict after a failure. After an exception SignValid may already be true, but Valid is
    // still false if the store had not finished.
    EDInfo.Valid = false;
    EDInfo.SignValid = false;
    EDInfo.CertValid = false;
    EDInfo.CertTrustStatusErrorDescription.clear();
    EDInfo.CertTrustStatusInfoDescription.clear();
    CertificateInfo.SetProviderType(static_cast<std::uint32_t>(iProviderType));
    // Discovery also binds the Avest message API when such a provider is installed, so it has to
    // come before a store is chosen and used.
    if (!FIsAvestChecked) {
        GetCryptoProvidersType();
    }
    // All connection values are passed whatever the provider type; the software store reads only
    // ProviderType from them.
    TVerifyOptions options;
    options.ProviderType = static_cast<std::uint32_t>(iProviderType);
    options.CryptoServer = ipAddressCS;
    options.CryptoPort = portCS;
    options.CryptoSendTimeOut = sendTimeoutCS;
    options.CryptoReciveTimeOut = reciveTimeoutCS;
    options.RevocationCheckingTime = RevocationCheckingTime;
    // Stores raise through the free CheckCryptoResult, which does not know this engine. InStore
    // catches the ECryptoError, reports its reason to OnDebug and throws it on; other exceptions,
    // such as the one for an unset DirectoryCRL, pass through unreported.
    InStore([&] {
        // The store is picked by provider type alone, since a signature to be verified comes with
        // no container or provider name.
        m_fKeyStores.VerifierFor(options.ProviderType)
            .Verify(msText, msSignature, EDInfo, CertificateInfo, options);
    });
}

} // namespace quillor
