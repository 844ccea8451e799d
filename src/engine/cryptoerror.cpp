/*
 * Turns error codes into names and user messages, and a failed call into an ECryptoError. A code
 * is looked up in a constant table first; one without a row gets a generic line with its signed
 * decimal number and a short English text. The free check reads the platform's last error, builds
 * name and message from that one code and throws them together with the platform's reason. The
 * member check wraps the free one, passes the reason to the debug callback and lets the same
 * exception travel on; a flag inside the exception keeps the reason from being sent twice.
 */
#include "engine/cryptoerror.h"

#include "engine/simplesignverify.h"
#include "platform/lasterror.h"

#include <array>
#include <cstring>
#include <string_view>

namespace quillor {

namespace {

// The two texts are views and own nothing. They may point at string literals, which last as long
// as the program; a row built from a temporary string would be left dangling.
struct TErrorRow {
    // Unsigned because the table's codes have the top bit set: 0x80090001 does not fit a signed
    // 32-bit field, and the braces of the rows would reject the narrowing.
    std::uint32_t Code;
    std::string_view Name;
    std::string_view Message;
};

// One row per code in ascending order: the SDK name and the program's own message.
constexpr TErrorRow kErrors[] = {
    {0x80090001, "NTE_BAD_UID", "Неверный идентификатор."},
    {0x80090002, "NTE_BAD_HASH", "Неверный хэш."},
    {0x80090003, "NTE_BAD_KEY", "Неверный ключ."},
    {0x80090004, "NTE_BAD_LEN", "Неверная длинна."},
    {0x80090005, "NTE_BAD_DATA", "Неверные данные."},
    {0x80090006, "NTE_BAD_SIGNATURE", "Подпись не верна."},
    {0x80090007, "NTE_BAD_VER", "Неверная версия провайдера."},
    {0x80090008, "NTE_BAD_ALGID", "Указан неверный алгоритм."},
    {0x80090009, "NTE_BAD_FLAGS", "Указаны неверные флаги."},
    {0x8009000A, "NTE_BAD_TYPE", "Указан неверный тип."},
    {0x8009000B, "NTE_BAD_KEY_STATE", "Ключ не может быть использован в текущем состоянии."},
    {0x8009000C, "NTE_BAD_HASH_STATE", "Хэш не может быть использован в текущем состоянии."},
    {0x8009000D, "NTE_NO_KEY", "Ключ не существует."},
    {0x8009000E, "NTE_NO_MEMORY", "Недостаточно памяти."},
    {0x8009000F, "NTE_EXISTS", "Объект уже существует."},
    {0x80090010, "NTE_PERM", "Доступ запрещен."},
    {0x80090011, "NTE_NOT_FOUND", "Объект не найден."},
    {0x80090012, "NTE_DOUBLE_ENCRYPT", "Данные уже зашифрованы."},
    {0x80090013, "NTE_BAD_PROVIDER", "Указан неверный провайдер."},
    {0x80090014, "NTE_BAD_PROV_TYPE", "Указан неверный тип провайдера."},
    {0x80090015, "NTE_BAD_PUBLIC_KEY", "Неверный открытый ключ провайдера."},
    {0x80090016, "NTE_BAD_KEYSET", "Ключевой набор не существует"},
    {0x80090017, "NTE_PROV_TYPE_NOT_DEF", "Тип провайдера не определен."},
    {0x80090018, "NTE_PROV_TYPE_ENTRY_BAD", "Неверная регистрация типа провайдера."},
    {0x80090019, "NTE_KEYSET_NOT_DEF", "ключевой набор не определен."},
    {0x8009001A, "NTE_KEYSET_ENTRY_BAD", "Неверная регистрация ключевого набора."},
    {0x8009001B, "NTE_PROV_TYPE_NO_MATCH", "Тип провайдера не соответствует зарегистрированному."},
    {0x8009001C, "NTE_SIGNATURE_FILE_BAD", "Повреждена подпись файла провайдера."},
    {0x8009001D, "NTE_PROVIDER_DLL_FAIL", "Ошибка загрузки библиотеки (DLL) провайдера."},
    {0x8009001E, "NTE_PROV_DLL_NOT_FOUND", "Библиотека (DLL) провайдера не найдена."},
    {0x8009001F, "NTE_BAD_KEYSET_PARAM", "Неверный параметр ключевого набора."},
    {0x80090020, "NTE_FAIL", "Внутренняя ошибка провайдера."},
    {0x80090021, "NTE_SYS_ERR", "Системная ошибка провайдера."},
    {0x80091001, "CRYPT_E_MSG_ERROR", "Ошибка при обработке криптографического сообщения."},
    {0x80091002, "CRYPT_E_UNKNOWN_ALGO", "Неизвестный криптографический алгоритм."},
    {0x80091003, "CRYPT_E_OID_FORMAT", "Неверный формат идентификатора объекта (OID)."},
    {0x80091004, "CRYPT_E_INVALID_MSG_TYPE", "Неверный тип криптографического сообщения."},
    {0x80091005, "CRYPT_E_UNEXPECTED_ENCODING", "Неожиданная кодировка сообщения."},
    {0x80091006, "CRYPT_E_AUTH_ATTR_MISSING", "Отсутствует ожидаемый подписанный атрибут."},
    {0x80091007, "CRYPT_E_HASH_VALUE", "Некоректное значение хэша."},
    {0x80091008, "CRYPT_E_INVALID_INDEX", "Неверный индекс."},
    {0x80091009, "CRYPT_E_ALREADY_DECRYPTED", "Содержимое сообщения уже расшифровано."},
    {0x8009100A, "CRYPT_E_NOT_DECRYPTED", "Содержимое сообщения еще не расшифровано."},
    {0x8009100B, "CRYPT_E_RECIPIENT_NOT_FOUND", "Получатель зашифрованного сообщения не найден."},
    {0x8009100C, "CRYPT_E_CONTROL_TYPE", "Неверный тип управляющей операции."},
    {0x8009100D, "CRYPT_E_ISSUER_SERIALNUMBER", "Неверный издатель или серийный номер."},
    {0x8009100E, "CRYPT_E_SIGNER_NOT_FOUND", "Подписавший не найден."},
    {0x8009100F, "CRYPT_E_ATTRIBUTES_MISSING", "Сообщение не содержит запрошенных атрибутов."},
    {0x80091010, "CRYPT_E_STREAM_MSG_NOT_READY", "Потоковое сообщение еще не готово."},
    {0x80091011, "CRYPT_E_STREAM_INSUFFICIENT_DATA", "Недостаточно данных потокового сообщения."},
    {0x80092001, "CRYPT_E_BAD_LEN", "Недостаточная длина буфера."},
    {0x80092002, "CRYPT_E_BAD_ENCODE", "Ошибка кодирования или декодирования."},
    {0x80092003, "CRYPT_E_FILE_ERROR", "Ошибка чтения или записи файла."},
    {0x80092004, "CRYPT_E_NOT_FOUND", "Объект или свойство не найдено."},
    {0x80092005, "CRYPT_E_EXISTS", "Объект или свойство уже существует."},
    {0x80092006, "CRYPT_E_NO_PROVIDER", "Провайдер не указан."},
    {0x80092007, "CRYPT_E_SELF_SIGNED", "Сертификат является самоподписанным."},
    {0x80092008, "CRYPT_E_DELETED_PREV", "Предыдущий объект уже удален."},
    {0x80092009, "CRYPT_E_NO_MATCH", "Подходящий объект не найден."},
    {0x8009200A, "CRYPT_E_UNEXPECTED_MSG_TYPE", "Неожиданный тип криптографического сообщения."},
    {0x8009200B, "CRYPT_E_NO_KEY_PROPERTY",
        "Сертификат не имеет свойства содержащего приватный ключ"},
    {0x8009200C, "CRYPT_E_NO_DECRYPT_CERT", "Не найден сертификат для расшифрования."},
    {0x8009200D, "CRYPT_E_BAD_MSG", "Это не криптографическое сообщение или оно повреждено."},
    {0x8009200E, "CRYPT_E_NO_SIGNER", "Сообщение не содержит указанного подписавшего."},
    {0x8009200F, "CRYPT_E_PENDING_CLOSE", "Ожидается завершение операции закрытия."},
    {0x80092010, "CRYPT_E_REVOKED", "Сертификат или подпись была отозвана"},
    {0x80092011, "CRYPT_E_NO_REVOCATION_DLL", "Не найдена библиотека проверки отзыва."},
    {0x80092012, "CRYPT_E_NO_REVOCATION_CHECK", "Проверка отзыва сертификата невозможна."},
    {0x80092013, "CRYPT_E_REVOCATION_OFFLINE", "Сервер проверки отзыва недоступен."},
    {0x80092014, "CRYPT_E_NOT_IN_REVOCATION_DATABASE",
        "Сертификат отсутствует в базе данных отзыва."},
    {0x80092020, "CRYPT_E_INVALID_NUMERIC_STRING",
        "Строка содержит недопустимые для числовой строки символы."},
    {0x80092021, "CRYPT_E_INVALID_PRINTABLE_STRING",
        "Строка содержит недопустимые для печатной строки символы."},
    {0x80092022, "CRYPT_E_INVALID_IA5_STRING",
        "Строка содержит недопустимые для строки IA5 символы."},
    {0x80092023, "CRYPT_E_INVALID_X500_STRING", "Неверная строка имени X.500."},
    {0x80092024, "CRYPT_E_NOT_CHAR_STRING", "Значение не является символьной строкой."},
    {0x80092025, "CRYPT_E_FILERESIZED", "Размер файла изменился."},
    {0x80092026, "CRYPT_E_SECURITY_SETTINGS", "Операция запрещена настройками безопасности."},
    {0x80092027, "CRYPT_E_NO_VERIFY_USAGE_DLL", "Не найдена библиотека проверки назначения."},
    {0x80092028, "CRYPT_E_NO_VERIFY_USAGE_CHECK", "Проверка назначения сертификата невозможна."},
    {0x80092029, "CRYPT_E_VERIFY_USAGE_OFFLINE", "Сервер проверки назначения недоступен."},
    {0x8009202A, "CRYPT_E_NOT_IN_CTL", "Объект отсутствует в списке доверия."},
    {0x8009202B, "CRYPT_E_NO_TRUSTED_SIGNER", "Не найден доверенный подписавший."},
    {0x80093000, "CRYPT_E_OSS_ERROR",
        "OSS Certificate encode/decode error code base. See asn1code.h."},
    {0x80100001, "SCARD_F_INTERNAL_ERROR", "Внутренняя ошибка смарт-карты."},
    {0x80100002, "SCARD_E_CANCELLED", "Операция со смарт-картой отменена."},
    {0x80100003, "SCARD_E_INVALID_HANDLE", "Неверный дескриптор смарт-карты."},
    {0x80100004, "SCARD_E_INVALID_PARAMETER", "Неверный параметр."},
    {0x80100005, "SCARD_E_INVALID_TARGET", "Неверные параметры запуска."},
    {0x80100006, "SCARD_E_NO_MEMORY", "Недостаточно памяти для выполнения операции."},
    {0x80100007, "SCARD_F_WAITED_TOO_LONG", "Превышено время ожидания внутренней операции."},
    {0x80100008, "SCARD_E_INSUFFICIENT_BUFFER", "Недостаточный размер буфера."},
    {0x80100009, "SCARD_E_UNKNOWN_READER", "Неизвестный считыватель."},
    {0x8010000A, "SCARD_E_TIMEOUT", "Истекло время ожидания."},
    {0x8010000B, "SCARD_E_SHARING_VIOLATION", "Смарт-карта используется другим приложением."},
    {0x8010000C, "SCARD_E_NO_SMARTCARD",
        "Для выполнения операции требуется наличие в считывателе смарт-карты"},
    {0x8010000D, "SCARD_E_UNKNOWN_CARD", "Неизвестная смарт-карта."},
    {0x8010000E, "SCARD_E_CANT_DISPOSE", "Невозможно извлечь смарт-карту."},
    {0x8010000F, "SCARD_E_PROTO_MISMATCH", "Протоколы смарт-карты и считывателя несовместимы."},
    {0x80100010, "SCARD_E_NOT_READY", "Считыватель или смарт-карта не готовы."},
    {0x80100011, "SCARD_E_INVALID_VALUE", "Неверное значение параметра."},
    {0x80100012, "SCARD_E_SYSTEM_CANCELLED", "Операция отменена системой."},
    {0x80100013, "SCARD_F_COMM_ERROR", "Внутренняя ошибка связи со смарт-картой."},
    {0x80100014, "SCARD_F_UNKNOWN_ERROR", "Неизвестная внутренняя ошибка смарт-карты."},
    {0x80100015, "SCARD_E_INVALID_ATR", "Неверная строка ATR смарт-карты."},
    {0x80100016, "SCARD_E_NOT_TRANSACTED", "Операция со смарт-картой не выполнена."},
    {0x80100017, "SCARD_E_READER_UNAVAILABLE", "Считыватель недоступен."},
    {0x80100018, "SCARD_P_SHUTDOWN", "Операция прервана завершением работы."},
    {0x80100019, "SCARD_E_PCI_TOO_SMALL", "Недостаточный размер буфера PCI."},
    {0x8010001A, "SCARD_E_READER_UNSUPPORTED", "Считыватель не поддерживается."},
    {0x8010001B, "SCARD_E_DUPLICATE_READER", "Считыватель с таким именем уже существует."},
    {0x8010001C, "SCARD_E_CARD_UNSUPPORTED", "Смарт-карта не поддерживается."},
    {0x8010001D, "SCARD_E_NO_SERVICE", "Служба смарт-карт не запущена."},
    {0x8010001E, "SCARD_E_SERVICE_STOPPED", "Служба смарт-карт остановлена."},
    {0x8010001F, "SCARD_E_UNEXPECTED", "Непредвиденная ошибка смарт-карты."},
    {0x80100020, "SCARD_E_ICC_INSTALLATION", "Не найден основной провайдер смарт-карты."},
    {0x80100021, "SCARD_E_ICC_CREATEORDER", "Неверный порядок создания объектов смарт-карты."},
    {0x80100022, "SCARD_E_UNSUPPORTED_FEATURE", "Функция не поддерживается смарт-картой."},
    {0x80100023, "SCARD_E_DIR_NOT_FOUND", "Каталог на смарт-карте не найден."},
    {0x80100024, "SCARD_E_FILE_NOT_FOUND", "Файл на смарт-карте не найден."},
    {0x80100025, "SCARD_E_NO_DIR", "Путь не является каталогом."},
    {0x80100026, "SCARD_E_NO_FILE", "Путь не является файлом."},
    {0x80100027, "SCARD_E_NO_ACCESS", "Доступ к файлу смарт-карты запрещен."},
    {0x80100028, "SCARD_E_WRITE_TOO_MANY", "Недостаточно места на смарт-карте."},
    {0x80100029, "SCARD_E_BAD_SEEK", "Ошибка позиционирования в файле смарт-карты."},
    {0x8010002A, "SCARD_E_INVALID_CHV", "Неверный PIN-код."},
    {0x8010002B, "SCARD_E_UNKNOWN_RES_MNG", "Неизвестная ошибка менеджера ресурсов."},
    {0x8010002C, "SCARD_E_NO_SUCH_CERTIFICATE", "Запрошенный сертификат не существует."},
    {0x8010002D, "SCARD_E_CERTIFICATE_UNAVAILABLE", "Запрошенный сертификат недоступен."},
    {0x8010002E, "SCARD_E_NO_READERS_AVAILABLE", "Не найдено ни одного считывателя."},
    {0x8010002F, "SCARD_E_COMM_DATA_LOST", "Потеряны данные при обмене со смарт-картой."},
    {0x80100030, "SCARD_E_NO_KEY_CONTAINER", "Запрошенный ключевой контейнер не существует."},
    {0x80100031, "SCARD_E_SERVER_TOO_BUSY", "Служба смарт-карт перегружена."},
    {0x80100065, "SCARD_W_UNSUPPORTED_CARD", "Смарт-карта не поддерживается считывателем."},
    {0x80100066, "SCARD_W_UNRESPONSIVE_CARD", "Смарт-карта не отвечает."},
    {0x80100067, "SCARD_W_UNPOWERED_CARD", "На смарт-карту не подано питание."},
    {0x80100068, "SCARD_W_RESET_CARD", "Смарт-карта была сброшена."},
    {0x80100069, "SCARD_W_REMOVED_CARD", "Смарт-карта извлечена из считывателя."},
    {0x8010006A, "SCARD_W_SECURITY_VIOLATION", "Доступ к смарт-карте запрещен."},
    {0x8010006B, "SCARD_W_WRONG_CHV", "Смарт-карта недоступна - указан неверный PIN-код."},
    {0x8010006C, "SCARD_W_CHV_BLOCKED",
        "Смарт-карта недоступна - использованы все попытки ввода PIN-кода."},
    {0x8010006D, "SCARD_W_EOF", "Достигнут конец файла смарт-карты."},
    {0x8010006E, "SCARD_W_CANCELLED_BY_USER", "Операция отменена пользователем."},
    {0x8010006F, "SCARD_W_CARD_NOT_AUTHENTICATED",
        "PIN-код для доступа к смарт-карте не установлен."},
};

// Walks the table from the top and returns the first row with this code, or null when there is
// none. The walk does not depend on the ascending order, but a second row with the same code would
// never be reached. The pointer leads into the constant table, so it stays valid and the caller
// must not free it.
const TErrorRow* FindRow(std::uint32_t code)
{
    for (const auto& row : kErrors) {
        if (row.Code == code) {
            return &row;
        }
    }
    return nullptr;
}

// The system's own text for codes outside the tables that this platform reports.
std::string SystemMessage(std::uint32_t code)
{
    // The name and text lookups come here only after the table gave no row, so for a code that had
    // both a row and a case, they would return the row's wording. The case labels must stay
    // distinct compile-time constants, or the switch does not compile.
    switch (code) {
    // Zero gets here when a call reports failure while the last error holds 0, because the check
    // throws on the call's result and not on the code.
    case 0:
        return "The operation completed successfully.";
    case platform::ERROR_FILE_NOT_FOUND:
        return "The system cannot find the file specified.";
    case platform::ERROR_ACCESS_DENIED:
        return "Access is denied.";
    case platform::ERROR_INVALID_PARAMETER:
        return "The parameter is incorrect.";
    case platform::ERROR_MOD_NOT_FOUND:
        return "The specified module could not be found.";
    case platform::ERROR_PROC_NOT_FOUND:
        return "The specified procedure could not be found.";
    case platform::ERROR_BAD_EXE_FORMAT:
        return "The module is not a valid application.";
    case platform::ERROR_NO_MORE_ITEMS:
        return "No more data is available.";
    // No row of the table carries this name, so its wording comes from here.
    case platform::CRYPT_E_ASN1_BADTAG:
        return "ASN1 bad tag value met.";
    // Catches every remaining code, so the caller gets a sentence in all cases. A code that does
    // have a table row also ends here if the fallback is called for it directly, since the
    // fallback does not consult the table.
    default:
        return "Unknown error.";
    }
}

} // namespace

// Taken from the array itself, so adding or removing a row needs no change here.
std::size_t CryptoErrorTableSize()
{
    return std::size(kErrors);
}

// Builds two lines joined by CR LF: the number, then the system text. Code 0 gives "System Error.
// Code: 0." and "The operation completed successfully." The double space after the first full stop
// is part of the text.
std::string CryptoErrorFallback(std::uint32_t code)
{
    // The cast to signed makes codes with the top bit set print as negative numbers: 0x80090022,
    // which has no row, is 2148073506 unsigned and is shown as -2146893790.
    return "System Error.  Code: " + std::to_string(static_cast<std::int32_t>(code)) + ".\r\n"
        + SystemMessage(code);
}

// Gives the symbolic name, for example "NTE_BAD_KEYSET" for 0x80090016. A code without a row has
// no name, so the caller gets the whole two-line fallback instead; code that compares names must
// expect that.
std::string CryptoErrorName(std::uint32_t code)
{
    const auto* row = FindRow(code);
    // A view does not turn into a string by itself, so the conversion is spelled out; it also
    // gives both branches the same type and the caller a copy of its own.
    return row ? std::string(row->Name) : CryptoErrorFallback(code);
}

// Works as the name lookup does, but returns the row's user message. For a code without a row both
// functions return the same fallback, so the name and message of the resulting exception are then
// equal.
std::string CryptoErrorText(std::uint32_t code)
{
    const auto* row = FindRow(code);
    return row ? std::string(row->Message) : CryptoErrorFallback(code);
}

// Expects the result of a call that returns zero on failure. The cause is taken from the
// platform's last error and not from the argument, so the check belongs directly after the call it
// judges, before anything else can set another error.
void CheckCryptoResult(std::int32_t result)
{
    // Any value other than zero counts as success, negative ones included. An error code passed
    // here by mistake would therefore be accepted as success.
    if (result != 0) {
        return;
    }
    // Read once and kept, so that the number, the message and the name in the exception all
    // describe the same error.
    const std::uint32_t code = platform::LastErrorCode();
    // The reason travels in a field of its own and is not mixed into the message; this lets the
    // member check send it to the debug log while the user's text stays as it is.
    throw ECryptoError(
        CryptoErrorText(code), code, CryptoErrorName(code), platform::LastErrorReason());
}

// Joins message and reason for the log: "M" with the reason "R" becomes "M: R". Without a reason
// the result is empty rather than a message with a dangling colon, so a caller can use emptiness
// to tell that there is nothing to log.
std::string CryptoReasonLine(const ECryptoError& error)
{
    return error.Reason.empty() ? std::string() : error.ErrorMessage + ": " + error.Reason;
}

// The user gets the code's text as ever; the library's reason is for the debug log only.
void TSimpleSignVerify::CheckCryptoResult(bool result) const
{
    try {
        // The namespace must be written out. Inside the class the plain name finds this member
        // first, and the call would recurse without end. The bool becomes 1 or 0, which fits the
        // free function's rule that zero is failure.
        quillor::CheckCryptoResult(result);
    } catch (ECryptoError& e) {
        // The exception is caught by non-const reference because the report marks it. With a copy
        // the mark would be lost, and a handler further up that reports again would log the reason
        // a second time.
        ReportCryptoReason(e);
        // Rethrows the very object that was caught, with its mark and its full type, so callers
        // see the same code, name and message as from the free function.
        throw;
    }
}

// Sends the reason to the debug callback at most once per exception object. It can be const
// because it changes the error it is given and not this object. The flag lives in the error, so
// the rule holds however many handlers the exception passes through.
void TSimpleSignVerify::ReportCryptoReason(ECryptoError& error) const
{
    // An error without a reason leaves here unmarked, so it could still be reported if a reason
    // were filled in later.
    if (error.ReasonReported || error.Reason.empty()) {
        return;
    }
    // Marked before the callback runs and also when no callback is set. A callback attached
    // afterwards will not receive this error's reason, and a report made from within the callback
    // for the same error returns at once.
    error.ReasonReported = true;
    // The callback is optional, and calling an unset one has to be avoided; without it the reason
    // is simply not logged, and the exception still reaches the caller.
    if (OnDebug) {
        // The line is never empty here, because errors without a reason have already been turned
        // away above.
        OnDebug(CryptoReasonLine(error));
    }
}

} // namespace quillor
