#include "support/testcerts.h"

#include "common/folders.h"
#include "platform/providers.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/x509v3.h>
#include <random>
#include <stdexcept>

namespace quillor::test {

namespace {

void AddEntries(X509_NAME* name, const std::vector<NameEntry>& entries)
{
    for (const auto& entry : entries) {
        platform::OsslPtr<ASN1_OBJECT, ASN1_OBJECT_free> obj(OBJ_txt2obj(entry.oid.c_str(), 1));
        X509_NAME_add_entry_by_OBJ(name, obj.get(), MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(entry.value.data()),
            static_cast<int>(entry.value.size()), -1, 0);
    }
}

} // namespace

std::string utf8StringDer(const std::string& text)
{
    platform::OsslPtr<ASN1_UTF8STRING, ASN1_UTF8STRING_free> s(ASN1_UTF8STRING_new());
    ASN1_STRING_set(s.get(), text.data(), static_cast<int>(text.size()));
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_UTF8STRING(s.get(), &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return bytes;
}

std::string keyUsageDer()
{
    return std::string("\x03\x02\x06\xc0", 4);
}

TestCert makeCert(const CertSpec& spec)
{
    TestCert result;
    result.key.reset(EVP_EC_gen("P-256"));
    result.cert.reset(X509_new());
    X509* cert = result.cert.get();
    X509_set_version(cert, 2);
    platform::OsslPtr<ASN1_INTEGER, ASN1_INTEGER_free> serial(ASN1_INTEGER_new());
    // Content octets as given (a leading zero byte is kept as encoded).
    std::string der = "\x02" + std::string(1, static_cast<char>(spec.serial.size())) + spec.serial;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    serial.reset(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(der.size())));
    X509_set_serialNumber(cert, serial.get());
    if (spec.notBeforeAt != 0) {
        ASN1_TIME_set(X509_getm_notBefore(cert), spec.notBeforeAt);
    } else {
        X509_gmtime_adj(X509_getm_notBefore(cert), spec.notBefore);
    }
    if (spec.notAfterAt != 0) {
        ASN1_TIME_set(X509_getm_notAfter(cert), spec.notAfterAt);
    } else {
        X509_gmtime_adj(X509_getm_notAfter(cert), spec.notAfter);
    }
    AddEntries(X509_get_subject_name(cert), spec.subject);
    AddEntries(X509_get_issuer_name(cert), spec.issuer);
    X509_set_pubkey(cert, result.key.get());
    for (const auto& ext : spec.extensions) {
        platform::OsslPtr<ASN1_OBJECT, ASN1_OBJECT_free> obj(OBJ_txt2obj(ext.oid.c_str(), 1));
        platform::OsslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> value(ASN1_OCTET_STRING_new());
        ASN1_OCTET_STRING_set(value.get(),
            reinterpret_cast<const unsigned char*>(ext.valueDer.data()),
            static_cast<int>(ext.valueDer.size()));
        platform::OsslPtr<X509_EXTENSION, X509_EXTENSION_free> e(
            X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), ext.critical ? 1 : 0, value.get()));
        X509_add_ext(cert, e.get(), -1);
    }
    if (X509_sign(cert, result.key.get(), EVP_sha256()) <= 0) {
        throw std::runtime_error("X509_sign failed");
    }
    result.der = platform::x509ToDer(cert);
    return result;
}

TempDataHome::TempDataHome()
{
    std::random_device rd;
    m_root = std::filesystem::temp_directory_path() / ("quillor-engine-" + std::to_string(rd()));
    std::filesystem::create_directories(m_root);
    setenv("XDG_DATA_HOME", m_root.c_str(), 1);
    platform::setProvidersFile({});
}

TempDataHome::~TempDataHome()
{
    std::error_code ec;
    if (!std::getenv("QUILLOR_KEEP_TEST_DATA")) {
        std::filesystem::remove_all(m_root, ec);
    }
    platform::setProvidersFile({});
}

std::filesystem::path TempDataHome::userData() const
{
    return userDataDir();
}

void TempDataHome::writeProviders(const std::string& text) const
{
    std::filesystem::create_directories(userDataDir());
    writeTempFile(userDataDir() / "providers.ini", text);
}

std::string writeTempFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

std::pair<int, std::string> run(const std::string& commandLine)
{
    std::string output;
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, {}};
    }
    std::array<char, 4096> buffer {};
    std::size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), n);
    }
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

} // namespace quillor::test
