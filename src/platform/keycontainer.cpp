/*
 * Keeps private keys in named containers, each a folder below the provider's folder with a file
 * per key kind and at most one certificate. Acquire turns a name into a context bound to such a
 * folder, SetSignaturePin decodes its keys into memory, and only then can PrivateKey hand one out.
 * A context made with CRYPT_VERIFYCONTEXT has an empty m_container, which the other methods test:
 * it can list containers but has no keys. CreateContainer, DeleteContainer and ContainerNames work
 * on the folders directly, without a context.
 */
#include "platform/keycontainer.h"

#include "common/files.h"
#include "common/private_files.h"
#include "common/text.h"
#include "platform/decoders.h"
#include "platform/lasterror.h"

#include <algorithm>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <system_error>

namespace quillor::platform {

namespace {

constexpr std::string_view kFqcnPrefix = "\\\\.\\";
constexpr const char* kSignatureKeyFile = "signature.key";
constexpr const char* kExchangeKeyFile = "exchange.key";
constexpr const char* kCertificateFile = "certificate.cer";

// Splits "\\.\provider\container" into its parts; a plain name has no provider part.
void SplitFqcn(std::string_view name, std::string& provider, std::string& container)
{
    provider.clear();
    container.assign(name);
    // The whole name is the fallback. "\\.\Prov\box" leaves "Prov\box" after the prefix, cut at
    // its first backslash into "Prov" and "box"; without that backslash, as in "\\.\Prov", the
    // name stays uncut and the provider empty.
    if (name.substr(0, kFqcnPrefix.size()) != kFqcnPrefix) {
        return;
    }
    const auto rest = name.substr(kFqcnPrefix.size());
    const auto slash = rest.find('\\');
    if (slash == std::string_view::npos) {
        return;
    }
    provider.assign(rest.substr(0, slash));
    container.assign(rest.substr(slash + 1));
}

// Reads a PKCS #8 key (plain or encrypted); null with the last error set.
TEvpPkeyPtr LoadPkcs8(std::string_view der, std::string_view password)
{
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // An encrypted PKCS #8 key has the same ASN.1 shape as X509_SIG, an algorithm and an octet
    // string. A plain key starts with a version number instead, so it fails to parse here.
    TOsslPtr<X509_SIG, X509_SIG_free> encrypted(
        d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error(); // a probe: not encrypted, then it is a plain key
    TOsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info;
    if (encrypted) {
        // An empty password never opens an encrypted key.
        if (password.empty()) {
            SetLastErrorCode(SCARD_E_INVALID_CHV);
            return nullptr;
        }
        info.reset(
            PKCS8_decrypt(encrypted.get(), password.data(), static_cast<int>(password.size())));
        if (!info) {
            FailOpenSsl(SCARD_E_INVALID_CHV, "PKCS8_decrypt");
            return nullptr;
        }
    } else {
        p = reinterpret_cast<const unsigned char*>(der.data());
        info.reset(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
        if (!info) {
            FailOpenSsl(NTE_BAD_KEYSET, "d2i_PKCS8_PRIV_KEY_INFO");
            return nullptr;
        }
    }
    TEvpPkeyPtr key = PrivateKeyFromPkcs8(info.get());
    if (!key) {
        FailOpenSsl(NTE_BAD_KEYSET, "decoding the private key");
    }
    return key;
}

} // namespace

std::string MakeFqcn(std::string_view providerName, std::string_view containerName)
{
    std::string result(kFqcnPrefix);
    result.append(providerName);
    result.push_back('\\');
    result.append(containerName);
    return result;
}

std::unique_ptr<TCryptContext> TCryptContext::Acquire(std::string_view container,
    std::string_view providerName, std::uint32_t type, std::uint32_t flags)
{
    std::string fqProvider;
    std::string plainName;
    SplitFqcn(container, fqProvider, plainName);
    TProviderInfo provider;
    if (!FindProvider(
            providerName.empty() ? std::string_view(fqProvider) : providerName, type, provider)) {
        return nullptr;
    }
    // FindProvider was given the explicit name, so a provider named inside the container name
    // still has to be compared with what it found.
    if (!fqProvider.empty() && !providerName.empty() && fqProvider != provider.name) {
        SetLastErrorCode(NTE_BAD_KEYSET);
        return nullptr;
    }
    return Acquire(plainName, provider, flags);
}

std::unique_ptr<TCryptContext> TCryptContext::Acquire(
    std::string_view container, const TProviderInfo& provider, std::uint32_t flags)
{
    std::string fqProvider;
    std::string plainName;
    SplitFqcn(container, fqProvider, plainName);
    if (!fqProvider.empty() && !EqualsIgnoreCase(fqProvider, provider.name)) {
        SetLastErrorCode(NTE_BAD_KEYSET);
        return nullptr;
    }
    std::unique_ptr<TCryptContext> context(new TCryptContext);
    context->m_provider = provider;
    // The constant covers several bits, so all of them must be set; a nonzero test would also
    // accept flags that share one of them.
    if ((flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
        return context;
    }
    if (!IsValidObjectName(plainName)) {
        SetLastErrorCode(NTE_BAD_KEYSET);
        return nullptr;
    }
    // Container names compare without regard to letter case, as the provider's names do.
    std::error_code ec;
    auto folder = provider.Folder / PathFromUtf8(plainName);
    // The exact spelling wins when its folder exists. Otherwise the sorted list is searched: for
    // "box" with folders "BOX" and "Box", "BOX" comes first and its spelling becomes the
    // container's name.
    if (!std::filesystem::is_directory(folder, ec)) {
        folder.clear();
        for (const auto& name : ContainerNames(provider)) {
            if (EqualsIgnoreCase(name, plainName)) {
                plainName = name;
                folder = provider.Folder / PathFromUtf8(name);
                break;
            }
        }
        if (folder.empty()) {
            SetLastErrorCode(NTE_BAD_KEYSET);
            return nullptr;
        }
    }
    context->m_container = plainName;
    context->m_folder = folder;
    return context;
}

bool TCryptContext::EnumContainers(std::uint32_t flags, std::string& name)
{
    if (!m_container.empty()) {
        return Fail(NTE_BAD_FLAGS);
    }
    if (flags & CRYPT_FIRST) {
        // The list is taken once, at CRYPT_FIRST, so containers created or deleted during the
        // enumeration do not shift its position. CRYPT_FIRST wins when both flags are given.
        m_enumeration = ContainerNames(m_provider);
        m_enumPos = 0;
    } else if (!(flags & CRYPT_NEXT)) {
        return Fail(NTE_BAD_FLAGS);
    }
    if (m_enumPos >= m_enumeration.size()) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    const auto& container = m_enumeration[m_enumPos++];
    name = (flags & CRYPT_FQCN) ? MakeFqcn(m_provider.name, container) : container;
    return true;
}

// Any value but AT_SIGNATURE leads to the exchange key, so HasUserKey rejects unknown specs before
// it asks for the path.
std::filesystem::path TCryptContext::KeyFile(std::uint32_t keySpec) const
{
    return m_folder / (keySpec == AT_SIGNATURE ? kSignatureKeyFile : kExchangeKeyFile);
}

bool TCryptContext::HasUserKey(std::uint32_t keySpec) const
{
    std::error_code ec;
    if (m_container.empty() || (keySpec != AT_SIGNATURE && keySpec != AT_KEYEXCHANGE)
        || !std::filesystem::is_regular_file(KeyFile(keySpec), ec)) {
        return Fail(NTE_NO_KEY);
    }
    return true;
}

bool TCryptContext::KeyCertificate(std::uint32_t keySpec, std::string& der) const
{
    if (!HasUserKey(keySpec)) {
        return false;
    }
    auto bytes = ReadWholeFile(m_folder / kCertificateFile);
    if (!bytes || bytes->empty()) {
        return Fail(SCARD_E_NO_SUCH_CERTIFICATE);
    }
    der = std::move(*bytes);
    return true;
}

bool TCryptContext::SetSignaturePin(std::string_view password)
{
    if (m_container.empty()) {
        return Fail(NTE_BAD_KEYSET);
    }
    // Keys from an earlier call go first, so they cannot be used after a wrong password.
    m_signatureKey.reset();
    m_exchangeKey.reset();
    bool any = false;
    for (const auto spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
        const auto bytes = ReadWholeFile(KeyFile(spec));
        // A container may hold just one of the two keys; only when neither file can be read does
        // the call end in NTE_NO_KEY.
        if (!bytes) {
            continue;
        }
        any = true;
        auto key = LoadPkcs8(*bytes, password);
        if (!key) {
            return false;
        }
        (spec == AT_SIGNATURE ? m_signatureKey : m_exchangeKey) = std::move(key);
    }
    return any ? true : Fail(NTE_NO_KEY);
}

// The context keeps ownership: the pointer is good until the next SetSignaturePin or the end of
// the context, unless the caller takes its own reference.
EVP_PKEY* TCryptContext::PrivateKey(std::uint32_t keySpec)
{
    if (!HasUserKey(keySpec)) {
        return nullptr;
    }
    auto& key = keySpec == AT_SIGNATURE ? m_signatureKey : m_exchangeKey;
    if (!key) {
        // The key file exists but no key has been loaded from it, so SetSignaturePin has to come
        // first.
        SetLastErrorCode(NTE_PERM);
        return nullptr;
    }
    return key.get();
}

bool CreateContainer(const TProviderInfo& provider, std::string_view name, EVP_PKEY* key,
    std::string_view password, const std::optional<std::string>& certificateDer)
{
    if (!IsValidObjectName(name) || key == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::error_code ec;
    if (!CreatePrivateFolders(provider.Folder, ec)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    RemoveStaleTemporaries(provider.Folder); // what imports that ended half-way left
    const auto folder = provider.Folder / PathFromUtf8(name);
    // An early answer before the key is encoded; Commit below still catches a folder that appears
    // in the meantime.
    if (std::filesystem::exists(folder, ec)) {
        return Fail(NTE_EXISTS);
    }
    TBioPtr bio(BIO_new(BIO_s_mem()));
    int ok = 0;
    // An empty password stores the key unencrypted, and LoadPkcs8 then opens it whatever password
    // it gets.
    if (password.empty()) {
        ok = i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        std::string pass(password);
        ok = i2d_PKCS8PrivateKey_bio(bio.get(), key, EVP_aes_256_cbc(), pass.data(),
            static_cast<int>(pass.size()), nullptr, nullptr);
    }
    if (ok != 1) {
        return FailOpenSsl(NTE_BAD_DATA, "i2d_PKCS8PrivateKey_bio");
    }
    char* data = nullptr;
    // data points into the memory of bio, which therefore has to live until the key file is
    // written.
    const long size = BIO_get_mem_data(bio.get(), &data);
    // Filled under a temporary name and renamed into place in one step: an import that ends
    // half-way leaves no container, and the name stays free for the next attempt.
    TPrivateTempFolder temporary(provider.Folder, ec);
    if (temporary.Path().empty()
        || !temporary.WriteFile(
            kSignatureKeyFile, std::string_view(data, static_cast<std::size_t>(size)), ec)
        || (certificateDer && !certificateDer->empty()
            && !temporary.WriteFile(kCertificateFile, *certificateDer, ec))) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    if (!temporary.Commit(folder, ec)) {
        return Fail(ec == std::errc::file_exists ? NTE_EXISTS : ERROR_ACCESS_DENIED);
    }
    return true;
}

bool DeleteContainer(const TProviderInfo& provider, std::string_view name)
{
    std::error_code ec;
    const auto folder = provider.Folder / PathFromUtf8(name);
    if (!IsValidObjectName(name) || !std::filesystem::is_directory(folder, ec)) {
        return Fail(NTE_BAD_KEYSET);
    }
    std::filesystem::remove_all(folder, ec);
    return ec ? Fail(ERROR_ACCESS_DENIED) : true;
}

// A provider folder that does not exist or cannot be opened gives an empty list, not an error.
std::vector<std::string> ContainerNames(const TProviderInfo& provider)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(provider.Folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        // Kept apart from ec, which steers the loop: an entry whose type cannot be read is skipped
        // without ending the listing.
        std::error_code typeEc;
        auto name = it->path().filename().string();
        // Hidden folders (".cache", an import at work or left behind) hold no container.
        if (it->is_directory(typeEc) && !name.starts_with('.') && !IsTemporaryName(name)) {
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace quillor::platform
