/*
 * Encrypts a password for storage in the settings with AES-256-GCM, under a random key kept in a
 * file of its own. ProtectForUser creates that key on first use and returns Base64 of the version
 * byte, nonce, ciphertext and tag, in this order. UnprotectForUser takes the same layout apart,
 * never creates a key, and returns nothing for a value it cannot authenticate. Both depend on the
 * same key file: once it is lost or replaced, values stored earlier can no longer be read.
 */
#include "pathloader/protect.h"

#include "common/base64.h"
#include "common/c_handle.h"
#include "common/private_files.h"

#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quillor {

namespace {

// These sizes belong to AES-256-GCM. Twelve bytes is OpenSSL's default nonce length for GCM, so
// the code never sets one; another size would need an extra control call.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Marks our format, so a clear-text password that happens to be Base64 is not mistaken for one.
constexpr unsigned char kFormatVersion = 0x51;

using TCipherCtx = TCHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// A file shorter than a whole key counts as no key, so a partial key is never used.
std::optional<std::string> ReadKey(const fs::path& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string key(kKeySize, '\0');
    const ssize_t n = read(fd, key.data(), kKeySize);
    close(fd);
    if (n != static_cast<ssize_t>(kKeySize)) {
        return std::nullopt;
    }
    return key;
}

std::string LoadOrCreateKey()
{
    const fs::path path = ProtectKeyPath();
    if (auto key = ReadKey(path)) {
        return *key;
    }
    std::error_code ec;
    // The error code is not examined here: if the folder is missing, opening the temporary file
    // below fails and reports it.
    CreatePrivateFolders(path.parent_path(), ec);
    std::string key(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1) {
        throw std::runtime_error("Не удалось создать ключ защиты пароля");
    }
    // Written under a temporary name and linked in place, so two writers never mix their keys.
    const fs::path tmp = path.string() + ".tmp" + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("Не удалось создать ключ защиты пароля: " + path.string());
    }
    // The key is flushed to disk before it gets its final name, so a key visible under that name
    // is complete.
    const bool written
        = write(fd, key.data(), kKeySize) == static_cast<ssize_t>(kKeySize) && fsync(fd) == 0;
    close(fd);
    // Unlike a rename, link fails when the target exists, so the first writer's key stays. The
    // loser removes its own file and uses the winner's key; replacing it would make values already
    // protected unreadable.
    if (!written || link(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        if (auto existing = ReadKey(path)) {
            return *existing;
        }
        throw std::runtime_error("Не удалось записать ключ защиты пароля: " + path.string());
    }
    // Both names refer to the same file, so removing the temporary one leaves the key in place.
    unlink(tmp.c_str());
    return key;
}

} // namespace

std::string ProtectForUser(const std::string& clear)
{
    const std::string key = LoadOrCreateKey();
    unsigned char nonce[kNonceSize];
    // GCM must never reuse a nonce under the same key, so each call draws a new one; the same
    // password therefore gives a different text each time.
    if (RAND_bytes(nonce, kNonceSize) != 1) {
        throw std::runtime_error("Не удалось защитить пароль");
    }
    TCipherCtx ctx(EVP_CIPHER_CTX_new());
    // An 8-byte password takes 1 + 12 + 8 + 16 = 37 bytes, which become 52 Base64 characters.
    std::string out(1 + kNonceSize + clear.size() + kTagSize, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    o[0] = kFormatVersion;
    std::copy(nonce, nonce + kNonceSize, o + 1);
    int len = 0;
    int total = 0;
    const unsigned char version = kFormatVersion;
    // The cipher is chosen first, then the key and nonce are set. The update without an output
    // buffer feeds the version byte in as authenticated data, so it is covered by the tag though
    // not encrypted.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
               reinterpret_cast<const unsigned char*>(key.data()), nonce)
            != 1
        || EVP_EncryptUpdate(ctx.get(), nullptr, &len, &version, 1) != 1
        || EVP_EncryptUpdate(ctx.get(), o + 1 + kNonceSize, &len,
               reinterpret_cast<const unsigned char*>(clear.data()), static_cast<int>(clear.size()))
            != 1) {
        throw std::runtime_error("Не удалось защитить пароль");
    }
    total = len;
    // GCM adds no padding, so this call writes no further bytes, but the tag can be fetched only
    // after it.
    if (EVP_EncryptFinal_ex(ctx.get(), o + 1 + kNonceSize + total, &len) != 1
        || EVP_CIPHER_CTX_ctrl(
               ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + 1 + kNonceSize + clear.size())
            != 1) {
        throw std::runtime_error("Не удалось защитить пароль");
    }
    return Base64Encode(out);
}

std::optional<std::string> UnprotectForUser(const std::string& stored)
{
    const auto bytes = Base64Decode(stored);
    // The minimum of 29 bytes is an empty password; the check also keeps the subtraction for
    // cipherSize from wrapping round.
    if (!bytes || bytes->size() < 1 + kNonceSize + kTagSize
        || static_cast<unsigned char>((*bytes)[0]) != kFormatVersion) {
        return std::nullopt;
    }
    // Only reads the key, because a newly created one could not open a value protected earlier.
    const auto key = ReadKey(ProtectKeyPath());
    if (!key) {
        return std::nullopt;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(bytes->data());
    const size_t cipherSize = bytes->size() - 1 - kNonceSize - kTagSize;
    std::string clear(cipherSize, '\0');
    TCipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    const unsigned char version = kFormatVersion;
    unsigned char tag[kTagSize];
    std::copy(in + 1 + kNonceSize + cipherSize, in + bytes->size(), tag);
    // Mirrors the order in ProtectForUser, including the version byte. The tag must be set before
    // the final call, which verifies it; the decrypted bytes are returned only if that succeeds,
    // so a wrong key or an altered value gives nothing.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
               reinterpret_cast<const unsigned char*>(key->data()), in + 1)
            != 1
        || EVP_DecryptUpdate(ctx.get(), nullptr, &len, &version, 1) != 1
        || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &len,
               in + 1 + kNonceSize, static_cast<int>(cipherSize))
            != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1
        || EVP_DecryptFinal_ex(
               ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + len, &len)
            != 1) {
        return std::nullopt;
    }
    return clear;
}

} // namespace quillor
