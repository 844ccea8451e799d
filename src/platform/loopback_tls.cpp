#include "platform/loopback_tls.h"

#include "common/file_lock.h"
#include "common/private_files.h"
#include "common/user_folders.h"
#include "platform/ossl.h"

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace quillor::platform {

namespace {

using TX509NamePtr = TOsslPtr<X509_NAME, X509_NAME_free>;
using TX509ExtensionPtr = TOsslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using TNameConstraintsPtr = TOsslPtr<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free>;
using TBignumPtr = TOsslPtr<BIGNUM, BN_free>;

// Ten years for both: the CA's key is gone, so the pair cannot be renewed without trusting a new
// CA; browsers set no lifetime limit for certificates under a root the person added.
constexpr long kValidSeconds = 3650L * 24 * 60 * 60;
// Starts an hour back, so that a clock a little behind still accepts it.
constexpr long kBackdateSeconds = 60L * 60;

[[noreturn]] void Fail(const std::string& what)
{
    throw EOpenSslError(what);
}

void Check(int result, const char* what)
{
    if (result <= 0) {
        Fail(what);
    }
}

std::string HexOf(const unsigned char* bytes, std::size_t size)
{
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string RandomHex(std::size_t bytes)
{
    std::vector<unsigned char> buffer(bytes);
    Check(RAND_bytes(buffer.data(), static_cast<int>(buffer.size())), "нет случайных чисел");
    return HexOf(buffer.data(), buffer.size());
}

TEvpPkeyPtr NewKey()
{
    TEvpPkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        Fail("не создан ключ");
    }
    return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    TX509ExtensionPtr extension(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    if (!extension) {
        Fail(std::string("не создано расширение ") + OBJ_nid2sn(nid));
    }
    Check(X509_add_ext(cert, extension.get(), -1), "расширение не добавлено");
}

TX509Ptr NewCertificate(const X509_NAME* subject, EVP_PKEY* publicKey)
{
    TX509Ptr cert(X509_new());
    if (!cert) {
        Fail("не создан сертификат");
    }
    Check(X509_set_version(cert.get(), X509_VERSION_3), "версия");
    // A positive 127-bit random serial: unique without bookkeeping.
    std::array<unsigned char, 16> serial {};
    Check(RAND_bytes(serial.data(), static_cast<int>(serial.size())), "нет случайных чисел");
    serial[0] &= 0x7f;
    const TBignumPtr number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get()))) {
        Fail("серийный номер");
    }
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds)
        || !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds)) {
        Fail("срок действия");
    }
    Check(X509_set_subject_name(cert.get(), subject), "имя");
    Check(X509_set_pubkey(cert.get(), publicKey), "открытый ключ");
    return cert;
}

TX509NamePtr CommonName(const std::string& cn)
{
    TX509NamePtr name(X509_NAME_new());
    if (!name
        || !X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>("Quillor"), -1, -1, 0)
        || !X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0)) {
        Fail("имя сертификата");
    }
    return name;
}

template <typename Write> std::string PemOf(Write write)
{
    TBioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) <= 0) {
        Fail("не записан PEM");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

struct TLoopbackPair {
    std::string Certificate;
    std::string Chain;
    std::string Key;
};

TLoopbackPair MakePair()
{
    // The CA: may sign certificates for 127.0.0.1 and localhost only, and only end-entity ones.
    TEvpPkeyPtr caKey = NewKey();
    const TX509NamePtr caName = CommonName("Quillor local CA " + RandomHex(4));
    TX509Ptr ca = NewCertificate(caName.get(), caKey.get());
    Check(X509_set_issuer_name(ca.get(), caName.get()), "издатель");
    AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    AddExtension(ca.get(), ca.get(), NID_name_constraints,
        "critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost");
    Check(X509_sign(ca.get(), caKey.get(), EVP_sha256()), "подпись центра");

    TEvpPkeyPtr hostKey = NewKey();
    const TX509NamePtr hostName = CommonName("127.0.0.1");
    TX509Ptr host = NewCertificate(hostName.get(), hostKey.get());
    Check(X509_set_issuer_name(host.get(), caName.get()), "издатель");
    AddExtension(host.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(host.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    AddExtension(host.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    AddExtension(host.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExtension(host.get(), ca.get(), NID_subject_key_identifier, "hash");
    AddExtension(host.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    Check(X509_sign(host.get(), caKey.get(), EVP_sha256()), "подпись сертификата");
    caKey.reset(); // the CA has signed its one certificate: its key is never seen again

    TLoopbackPair pair;
    pair.Certificate = PemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, host.get()); });
    pair.Chain = PemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); });
    pair.Key = PemOf([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, hostKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return pair;
}

// Written whole under a temporary name, 0600 from the start, and renamed into place.
void WritePrivateFile(const fs::path& path, const std::string& bytes)
{
    std::error_code ec;
    if (!ReplacePrivateFile(path, bytes, ec)) {
        throw std::runtime_error("не записан файл: " + ec.message());
    }
}

// Anything in the way (a file, a link, one that cannot be looked at) counts as there.
bool AnyExists(const fs::path& folder)
{
    for (const char* name : {kLoopbackCertificateFile, kLoopbackChainFile, kLoopbackKeyFile}) {
        std::error_code ec;
        const auto status = fs::symlink_status(folder / name, ec);
        if (status.type() != fs::file_type::not_found) {
            return true; // there, or it could not be looked at
        }
    }
    return false;
}

bool IsLoopbackAddress(const ASN1_OCTET_STRING* ip)
{
    static const unsigned char kLoopback[8] = {127, 0, 0, 1, 255, 255, 255, 255};
    return ip != nullptr && ASN1_STRING_length(ip) == 8
        && std::memcmp(ASN1_STRING_get0_data(ip), kLoopback, 8) == 0;
}

bool IsLocalhost(const ASN1_IA5STRING* dns)
{
    if (dns == nullptr) {
        return false;
    }
    const std::string name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
        static_cast<std::size_t>(ASN1_STRING_length(dns)));
    return name == "localhost";
}

} // namespace

bool CreateLoopbackTlsFiles(const fs::path& folder)
{
    const std::string failure = "не удалось создать файлы TLS в " + folder.string() + ": ";
    if (AnyExists(folder)) {
        return false;
    }
    std::error_code ec;
    if (!CreatePrivateFolders(folder, ec)) {
        throw std::runtime_error(failure + ec.message());
    }
    // One maker at a time (the agent and the key tool may start together); the second finds the
    // files made.
    const fs::path lockPath = folder / ".tls.lock";
    const TExclusiveFileLock lock(lockPath, ec);
    if (ec) {
        throw std::runtime_error(failure + ec.message());
    }
    if (AnyExists(folder)) {
        return false;
    }
    try {
        const TLoopbackPair pair = MakePair();
        // The certificate last: a set is whole once it is there.
        WritePrivateFile(folder / kLoopbackKeyFile, pair.Key);
        WritePrivateFile(folder / kLoopbackChainFile, pair.Chain);
        WritePrivateFile(folder / kLoopbackCertificateFile, pair.Certificate);
    } catch (const std::exception& e) {
        throw std::runtime_error(failure + e.what());
    }
    return true;
}

std::optional<std::string> LoopbackCaProblem(std::string_view certificate)
{
    const TX509Ptr cert = X509FromPemOrDer(certificate);
    if (!cert) {
        return "not a certificate";
    }
    if (X509_check_ca(cert.get()) < 1) {
        return "not a CA certificate";
    }
    int critical = -1;
    const TNameConstraintsPtr constraints(static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(cert.get(), NID_name_constraints, &critical, nullptr)));
    if (!constraints || critical != 1) {
        return "the CA is not limited to 127.0.0.1 and localhost (no critical name constraints)";
    }
    bool ip = false;
    bool dns = false;
    const int count = sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees);
    for (int i = 0; i < count; ++i) {
        const GENERAL_SUBTREE* subtree
            = sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i);
        const GENERAL_NAME* base = subtree->base;
        if (base->type == GEN_IPADD && IsLoopbackAddress(base->d.iPAddress)) {
            ip = true;
        } else if (base->type == GEN_DNS && IsLocalhost(base->d.dNSName)) {
            dns = true;
        } else {
            return "the CA's name constraints permit more than 127.0.0.1 and localhost";
        }
    }
    // A name type without a permitted subtree is not constrained at all.
    if (!ip || !dns) {
        return "the CA's name constraints do not cover both addresses and host names";
    }
    return std::nullopt;
}

std::optional<std::string> LoopbackCaFileProblem(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "cannot read " + path.string();
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return LoopbackCaProblem(bytes);
}

std::string CertificatePem(std::string_view certificate)
{
    const TX509Ptr cert = X509FromPemOrDer(certificate);
    if (!cert) {
        return {};
    }
    return PemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
}

std::string CertificateSha256(std::string_view certificate)
{
    const TX509Ptr cert = X509FromPemOrDer(certificate);
    if (!cert) {
        return {};
    }
    const std::string der = X509ToDer(cert.get());
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest {};
    SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest.data());
    return HexOf(digest.data(), digest.size());
}

std::string CertificateCommonName(std::string_view certificate)
{
    const TX509Ptr cert = X509FromPemOrDer(certificate);
    if (!cert) {
        return {};
    }
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) {
        return {};
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    const TOsslBytes owner(utf8);
    if (length < 0) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
}

} // namespace quillor::platform
