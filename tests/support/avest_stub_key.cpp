/*
 * Writes a test certificate and its key as PEM files for the stub library and registers the same
 * pair as a container, so that both places hold one key.
 */
#include "support/avest_stub_key.h"

#include "platform/keycontainer.h"
#include "platform/providers.h"

#include <openssl/pem.h>

namespace quillor::test {

namespace {

std::string PemOf(const TTestCert& cert, bool key)
{
    platform::TBioPtr bio(BIO_new(BIO_s_mem()));
    if (key) {
        PEM_write_bio_PrivateKey(bio.get(), cert.Key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        PEM_write_bio_X509(bio.get(), cert.Cert.get());
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // The memory BIO owns the bytes behind data, so they are copied into the string before bio is
    // freed on return.
    return std::string(data, static_cast<std::size_t>(n));
}

} // namespace

bool InstallAvestStubKey(const std::filesystem::path& stubDir, const TTestCert& cert)
{
    WriteTempFile(stubDir / "key.pem", PemOf(cert, true));
    WriteTempFile(stubDir / "cert.pem", PemOf(cert, false));
    platform::TProviderInfo avest;
    return platform::FindProvider("Avest CSP Bel", 420, avest)
        && platform::CreateContainer(avest, "av1", cert.Key.get(), "", cert.Der);
}

} // namespace quillor::test
