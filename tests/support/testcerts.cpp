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

void AddEntries(X509_NAME* name, const std::vector<TNameEntry>& entries)
{
    for (const auto& entry : entries) {
        platform::TOsslPtr<ASN1_OBJECT, ASN1_OBJECT_free> obj(OBJ_txt2obj(entry.oid.c_str(), 1));
        X509_NAME_add_entry_by_OBJ(name, obj.get(), MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(entry.Value.data()),
            static_cast<int>(entry.Value.size()), -1, 0);
    }
}

} // namespace

std::string Utf8StringDer(const std::string& text)
{
    platform::TOsslPtr<ASN1_UTF8STRING, ASN1_UTF8STRING_free> s(ASN1_UTF8STRING_new());
    ASN1_STRING_set(s.get(), text.data(), static_cast<int>(text.size()));
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_UTF8STRING(s.get(), &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return bytes;
}

std::string KeyUsageDer()
{
    return std::string("\x03\x02\x06\xc0", 4);
}

TTestCert MakeCert(const TCertSpec& spec)
{
    TTestCert result;
    result.Key.reset(EVP_EC_gen("P-256"));
    result.Cert.reset(X509_new());
    X509* cert = result.Cert.get();
    X509_set_version(cert, 2);
    platform::TOsslPtr<ASN1_INTEGER, ASN1_INTEGER_free> serial(ASN1_INTEGER_new());
    // Content octets as given (a leading zero byte is kept as encoded).
    std::string der = "\x02" + std::string(1, static_cast<char>(spec.Serial.size())) + spec.Serial;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    serial.reset(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(der.size())));
    X509_set_serialNumber(cert, serial.get());
    if (spec.NotBeforeAt != 0) {
        ASN1_TIME_set(X509_getm_notBefore(cert), spec.NotBeforeAt);
    } else {
        X509_gmtime_adj(X509_getm_notBefore(cert), spec.NotBefore);
    }
    if (spec.NotAfterAt != 0) {
        ASN1_TIME_set(X509_getm_notAfter(cert), spec.NotAfterAt);
    } else {
        X509_gmtime_adj(X509_getm_notAfter(cert), spec.NotAfter);
    }
    AddEntries(X509_get_subject_name(cert), spec.Subject);
    AddEntries(X509_get_issuer_name(cert), spec.Issuer);
    X509_set_pubkey(cert, result.Key.get());
    for (const auto& ext : spec.Extensions) {
        platform::TOsslPtr<ASN1_OBJECT, ASN1_OBJECT_free> obj(OBJ_txt2obj(ext.oid.c_str(), 1));
        platform::TOsslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> value(
            ASN1_OCTET_STRING_new());
        ASN1_OCTET_STRING_set(value.get(),
            reinterpret_cast<const unsigned char*>(ext.ValueDer.data()),
            static_cast<int>(ext.ValueDer.size()));
        platform::TOsslPtr<X509_EXTENSION, X509_EXTENSION_free> e(
            X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), ext.Critical ? 1 : 0, value.get()));
        X509_add_ext(cert, e.get(), -1);
    }
    if (X509_sign(cert, result.Key.get(), EVP_sha256()) <= 0) {
        throw std::runtime_error("X509_sign failed");
    }
    result.Der = platform::X509ToDer(cert);
    return result;
}

TTempDataHome::TTempDataHome()
{
    std::random_device rd;
    m_root = std::filesystem::temp_directory_path() / ("quillor-engine-" + std::to_string(rd()));
    std::filesystem::create_directories(m_root);
    setenv("XDG_DATA_HOME", m_root.c_str(), 1);
    platform::SetProvidersFile({});
}

TTempDataHome::~TTempDataHome()
{
    std::error_code ec;
    if (!std::getenv("QUILLOR_KEEP_TEST_DATA")) {
        std::filesystem::remove_all(m_root, ec);
    }
    platform::SetProvidersFile({});
}

std::filesystem::path TTempDataHome::UserData() const
{
    return UserDataDir();
}

void TTempDataHome::WriteProviders(const std::string& text) const
{
    std::filesystem::create_directories(UserDataDir());
    WriteTempFile(UserDataDir() / "providers.ini", text);
}

std::string WriteTempFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

std::pair<int, std::string> Run(const std::string& commandLine)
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
