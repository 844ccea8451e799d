#include "engine/containerinfo.h"
#include "engine/cryptoerror.h"
#include "engine/wrong_password.h"

#include <gtest/gtest.h>

namespace quillor {
namespace {

TEST(WrongPassword, TheProvidersCodesAndCryptoServicesAnswerCountOtherFailuresDoNot)
{
    TContainerInfo software;
    software.SetProviderType(80);
    TContainerInfo cryptoService;
    cryptoService.SetProviderType(CRYPTOSERVICE_PROVIDER_TYPE);
    const auto crypto = [](std::uint32_t code) {
        return ECryptoError(CryptoErrorText(code), code, CryptoErrorName(code));
    };
    const std::vector<std::pair<bool, bool>> results {
        {IsWrongPassword(software, crypto(0x8010002A)), true}, // SCARD_E_INVALID_CHV
        {IsWrongPassword(software, crypto(0x8010006B)), true}, // SCARD_W_WRONG_CHV
        {IsWrongPassword(software, crypto(0x8010006C)), true}, // SCARD_W_CHV_BLOCKED
        {IsWrongPassword(software, crypto(0x80090016)), false}, // NTE_BAD_KEYSET
        {IsWrongPassword(software, crypto(0x80090010)),
            false}, // NTE_PERM: no password given at all
        {IsWrongPassword(software, crypto(0x8010000C)), false}, // SCARD_E_NO_SMARTCARD
        {IsWrongPassword(software, std::runtime_error("Неверный пароль")), false},
        {IsWrongPassword(
             cryptoService, std::runtime_error("Неверный пароль доступа к личному ключу")),
            true},
        {IsWrongPassword(cryptoService, std::runtime_error("Wrong PASSWORD for the key")), true},
        {IsWrongPassword(cryptoService, std::runtime_error("Неверный PIN-код")), true},
        {IsWrongPassword(cryptoService,
             std::runtime_error("Winsock НЕ удалось установить связь с CryptoServise")),
            false},
        {IsWrongPassword(cryptoService, std::runtime_error("Ошибка при подписи потока")), false},
        {IsWrongPassword(cryptoService, std::runtime_error("Mapping failed")), false},
    };
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].first, results[i].second) << "case " << i;
    }
}

} // namespace
} // namespace quillor
