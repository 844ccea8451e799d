#include "support/avest_stub_key.h"

#include "platform/keycontainer.h"
#include "platform/providers.h"

#include <openssl/pem.h>

namespace quillor::test {

namespace {

std::string PemOf(const TestCert& cert, bool key)
{
    platform::BioPtr bio(BIO_new(BIO_s_mem()));
    if (key) {
        PEM_write_bio_PrivateKey(bio.get(), cert.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        PEM_write_bio_X509(bio.get(), cert.cert.get());
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

} // namespace

bool InstallAvestStubKey(const std::filesystem::path& stubDir, const TestCert& cert)
{
    writeTempFile(stubDir / "key.pem", PemOf(cert, true));
    writeTempFile(stubDir / "cert.pem", PemOf(cert, false));
    platform::ProviderInfo avest;
    return platform::findProvider("Avest CSP Bel", 420, avest)
        && platform::createContainer(avest, "av1", cert.key.get(), "", cert.der);
}

} // namespace quillor::test
