/*
 * Builds software key containers for the signer tests and reads back the signatures made with
 * them. The constructor points the engine at a port that refuses connections. AddContainer stores
 * a new certificate and its key under the default provider and keeps the certificate in Certs, in
 * order of addition. InspectSignature lets openssl verify a signature first and only then reads
 * the name and the time from it.
 */
#include "signer_fixture.h"

#include "common/text.h"
#include "platform/cmsverify.h"
#include "platform/keycontainer.h"
#include "platform/providers.h"

#include <filesystem>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace quillor::test {

TSignerFixture::TSignerFixture()
{
    Engine.CryptoPort = CryptoService.port();
    Engine.CryptoSendTimeOut = 2;
    Engine.CryptoReciveTimeOut = 2;
}

void TSignerFixture::AddContainer(
    const std::string& name, const std::string& cn, const std::string& password)
{
    TCertSpec spec;
    spec.Subject = {{"2.5.4.3", cn}};
    spec.Extensions = {{"2.5.29.15", KeyUsageDer(), true}};
    Certs.push_back(MakeCert(spec));
    platform::TProviderInfo provider;
    if (!platform::FindProvider("", platform::kDefaultProviderType, provider)
        || !platform::CreateContainer(
            provider, name, Certs.back().Key.get(), Utf8ToAnsi(password), Certs.back().Der)) {
        throw std::runtime_error("cannot create container " + name);
    }
}

TSignatureFacts InspectSignature(const std::string& signatureDer, const std::string& data)
{
    TSignatureFacts facts;
    std::random_device rd;
    const auto dir
        = std::filesystem::temp_directory_path() / ("quillor-signer-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    WriteTempFile(dir / "sig.der", signatureDer);
    WriteTempFile(dir / "data.bin", data);
    // The -noverify option skips only the check of the certificate chain, so test certificates
    // pass while the signature over the detached data is still verified.
    const auto [code, output]
        = Run("openssl cms -verify -binary -inform DER -noverify -in '" + (dir / "sig.der").string()
            + "' -content '" + (dir / "data.bin").string() + "' -out /dev/null 2>/dev/null");
    std::error_code ec;
    // The folder is removed before the exit code is looked at, so a failed verification leaves no
    // files behind either.
    std::filesystem::remove_all(dir, ec);
    if (code != 0) {
        return facts;
    }
    platform::TCmsPtr message;
    if (!platform::OpenSignedMessage(signatureDer, message)) {
        return facts;
    }
    const auto certs = platform::MessageCertificates(message.get());
    if (!certs.empty()) {
        char cn[256] = {};
        X509_NAME_get_text_by_NID(
            X509_get_subject_name(certs[0].get()), NID_commonName, cn, sizeof cn);
        facts.SignerCommonName = cn;
    }
    bool present = false;
    platform::TUtcFields f {};
    if (platform::FirstSignerSigningTime(message.get(), present, f) && present) {
        // When the attribute is absent, SigningTime keeps its initial 0.
        TryEncodeDateTime({f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second}, facts.SigningTime);
    }
    return facts;
}

} // namespace quillor::test
