/*
 * Checks how numeric crypto error codes become names and texts, and how a failed call becomes an
 * exception. Known codes are sampled from the tables, codes just outside them must take the
 * fallback text, and CheckCryptoResult must build its ECryptoError from the last error code. That
 * code is shared state, so the last test sets it before each check that has to throw.
 */
#include "engine/cryptoerror.h"
#include "platform/lasterror.h"

#include <gtest/gtest.h>

namespace quillor {
namespace {

TEST(CryptoErrorTest, TellingRowsHaveTheirNamesAndMessages)
{
    // A null Message leaves the exact wording unchecked; such a row only has to avoid the fallback
    // text.
    struct TRow {
        std::uint32_t Code;
        const char* Name;
        const char* Message;
    };
    // Names and texts are compared whole, so letter case, spelling and final stops here have to
    // match the tables exactly.
    const TRow rows[] = {
        {0x80090004, "NTE_BAD_LEN", "Неверная длинна."},
        {0x80090006, "NTE_BAD_SIGNATURE", "Подпись не верна."},
        {0x80090010, "NTE_PERM", "Доступ запрещен."},
        {0x80090016, "NTE_BAD_KEYSET", "Ключевой набор не существует"},
        {0x80090019, "NTE_KEYSET_NOT_DEF", "ключевой набор не определен."},
        {0x8009001D, "NTE_PROVIDER_DLL_FAIL", "Ошибка загрузки библиотеки (DLL) провайдера."},
        {0x80091007, "CRYPT_E_HASH_VALUE", "Некоректное значение хэша."},
        {0x80092004, "CRYPT_E_NOT_FOUND", "Объект или свойство не найдено."},
        {0x8009200B, "CRYPT_E_NO_KEY_PROPERTY",
            "Сертификат не имеет свойства содержащего приватный ключ"},
        {0x80092010, "CRYPT_E_REVOKED", "Сертификат или подпись была отозвана"},
        {0x80093000, "CRYPT_E_OSS_ERROR",
            "OSS Certificate encode/decode error code base. See asn1code.h."},
        {0x8010000C, "SCARD_E_NO_SMARTCARD",
            "Для выполнения операции требуется наличие в считывателе смарт-карты"},
        {0x8010002A, "SCARD_E_INVALID_CHV", "Неверный PIN-код."},
        {0x8010006B, "SCARD_W_WRONG_CHV", "Смарт-карта недоступна - указан неверный PIN-код."},
        {0x8010006C, "SCARD_W_CHV_BLOCKED",
            "Смарт-карта недоступна - использованы все попытки ввода PIN-кода."},
        {0x8010006E, "SCARD_W_CANCELLED_BY_USER", "Операция отменена пользователем."},
        {0x8010006F, "SCARD_W_CARD_NOT_AUTHENTICATED",
            "PIN-код для доступа к смарт-карте не установлен."},
        // Range ends and a few names in between.
        {0x80090001, "NTE_BAD_UID", nullptr},
        {0x80090021, "NTE_SYS_ERR", nullptr},
        {0x80091011, "CRYPT_E_STREAM_INSUFFICIENT_DATA", nullptr},
        {0x80092014, "CRYPT_E_NOT_IN_REVOCATION_DATABASE", nullptr},
        {0x80092020, "CRYPT_E_INVALID_NUMERIC_STRING", nullptr},
        {0x8009202B, "CRYPT_E_NO_TRUSTED_SIGNER", nullptr},
        {0x80100001, "SCARD_F_INTERNAL_ERROR", nullptr},
        {0x80100031, "SCARD_E_SERVER_TOO_BUSY", nullptr},
        {0x80100065, "SCARD_W_UNSUPPORTED_CARD", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(CryptoErrorName(row.Code), row.Name);
        if (row.Message != nullptr) {
            EXPECT_EQ(CryptoErrorText(row.Code), row.Message);
        } else {
            EXPECT_EQ(CryptoErrorText(row.Code).find("System Error"), std::string::npos);
        }
    }
    // The rows above sample 26 codes; the total also notices an entry added or dropped elsewhere.
    EXPECT_EQ(CryptoErrorTableSize(), 143u);
}

TEST(CryptoErrorTest, CodesOutsideTheTablesTakeTheFallbackText)
{
    struct TRow {
        std::uint32_t Code;
        const char* Start;
    };
    // The fallback prints the code as a signed 32-bit number: 0x80090100 is 2148073728, less
    // 4294967296 gives -2146893568. 0x80090022 and 0x80100032 lie one past the range ends
    // 0x80090021 and 0x80100031 tested above.
    for (const TRow row : {TRow {259, "System Error.  Code: 259.\r\n"},
             TRow {0x80090100, "System Error.  Code: -2146893568.\r\n"},
             TRow {0x80090022, "System Error.  Code: -2146893790.\r\n"},
             TRow {0x80100032, "System Error.  Code: -2146435022.\r\n"}}) {
        SCOPED_TRACE(row.Code);
        const auto text = CryptoErrorText(row.Code);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(text.rfind(row.Start, 0), 0u) << text;
        EXPECT_GT(text.size(), std::string(row.Start).size()); // the system's text follows
        // A code without a name gets the whole fallback text as its name.
        EXPECT_EQ(CryptoErrorName(row.Code), text);
    }
}

TEST(CryptoErrorTest, CheckCryptoResultRaisesFromTheLastError)
{
    platform::SetLastErrorCode(0x8009001D);
    try {
        CheckCryptoResult(0);
        // Without this line a check that failed to throw would pass unnoticed.
        FAIL() << "no exception";
    } catch (const ECryptoError& e) {
        EXPECT_EQ(e.ErrorCode, 0x8009001Du);
        // ErrorMessage carries the symbolic name, while what() carries the readable text.
        EXPECT_EQ(e.ErrorMessage, "NTE_PROVIDER_DLL_FAIL");
        EXPECT_STREQ(e.what(), "Ошибка загрузки библиотеки (DLL) провайдера.");
    }

    platform::SetLastErrorCode(259);
    try {
        CheckCryptoResult(false);
        FAIL() << "no exception";
    } catch (const ECryptoError& e) {
        EXPECT_EQ(e.ErrorCode, 259u);
        // With no table entry both fields hold the same fallback text.
        EXPECT_EQ(e.ErrorMessage, e.what());
        EXPECT_EQ(std::string(e.what()).rfind("System Error.  Code: 259.\r\n", 0), 0u);
    }

    // Only zero means failure. Negative results pass too, even though 259 was stored as the last
    // error above.
    for (const std::int32_t result : {1, -1, 2, 0x7fffffff}) {
        EXPECT_NO_THROW(CheckCryptoResult(result));
    }
}

} // namespace
} // namespace quillor
