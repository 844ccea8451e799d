#include "engine/wrong_password.h"

#include "common/text.h"
#include "engine/containerinfo.h"
#include "engine/cryptoerror.h"
#include "platform/lasterror.h"

#include <array>
#include <string_view>

namespace quillor {

namespace {

// Words of a CryptoService failure that speak of the password or PIN (lower case).
constexpr std::array<std::string_view, 4> kPasswordWords
    = {"парол", "password", "pin-код", "pin код"};

} // namespace

bool IsWrongPassword(const TContainerInfo& key, const std::exception& failure)
{
    if (const auto* crypto = dynamic_cast<const ECryptoError*>(&failure)) {
        using namespace platform;
        return crypto->ErrorCode == SCARD_E_INVALID_CHV || crypto->ErrorCode == SCARD_W_WRONG_CHV
            || crypto->ErrorCode == SCARD_W_CHV_BLOCKED;
    }
    if (key.ProviderType() != CRYPTOSERVICE_PROVIDER_TYPE) {
        return false;
    }
    const std::string text = ToLowerUtf8(failure.what());
    for (const auto word : kPasswordWords) {
        if (text.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace quillor
