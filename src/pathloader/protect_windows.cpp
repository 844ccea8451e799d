#include "pathloader/protect.h"

#include "common/base64.h"

#include <stdexcept>
#include <windows.h>

#include <dpapi.h>

namespace fs = std::filesystem;

namespace quillor {

namespace {

// Windows keeps the key itself: data protection binds the bytes to the user's logon credentials,
// so no key file is written. The format byte marks our values, so that a clear-text password that
// happens to be Base64 is not mistaken for one.
constexpr unsigned char kFormatVersion = 0x57;

// Frees what CryptProtectData and CryptUnprotectData allocated.
class TLocalBlob {
public:
    TLocalBlob() = default;
    ~TLocalBlob() { LocalFree(Blob.pbData); }
    TLocalBlob(const TLocalBlob&) = delete;
    TLocalBlob& operator=(const TLocalBlob&) = delete;

    std::string Bytes() const
    {
        return std::string(reinterpret_cast<const char*>(Blob.pbData), Blob.cbData);
    }

    DATA_BLOB Blob {};
};

DATA_BLOB BlobOf(const std::string& bytes)
{
    DATA_BLOB blob {};
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

} // namespace

std::string ProtectForUser(const std::string& clear)
{
    DATA_BLOB in = BlobOf(clear);
    TLocalBlob out;
    if (!CryptProtectData(
            &in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.Blob)) {
        throw std::runtime_error("Не удалось защитить пароль");
    }
    return Base64Encode(std::string(1, static_cast<char>(kFormatVersion)) + out.Bytes());
}

std::optional<std::string> UnprotectForUser(const std::string& stored)
{
    const auto bytes = Base64Decode(stored);
    if (!bytes || bytes->size() < 2 || static_cast<unsigned char>((*bytes)[0]) != kFormatVersion) {
        return std::nullopt;
    }
    const std::string sealed = bytes->substr(1);
    DATA_BLOB in = BlobOf(sealed);
    TLocalBlob out;
    if (!CryptUnprotectData(
            &in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.Blob)) {
        return std::nullopt; // another user's, another machine's, or damaged
    }
    std::string clear = out.Bytes();
    SecureZeroMemory(out.Blob.pbData, out.Blob.cbData);
    return clear;
}

} // namespace quillor
