#pragma once
// Shared by the signer tests: a private data folder with software key containers, an engine
// that finds no CryptoService, and a look into the signatures made.
#include "common/datetime.h"
#include "engine/simplesignverify.h"
#include "support/closed_port.h"
#include "support/testcerts.h"

#include <string>
#include <vector>

namespace quillor::test {

class TSignerFixture {
public:
    TSignerFixture();
    // A container of the default software provider with a certificate whose common name is cn.
    void AddContainer(const std::string& name, const std::string& cn, const std::string& password);

    TTempDataHome Home;
    TClosedPort CryptoService; // CryptoService is not running
    TSimpleSignVerify Engine;
    std::vector<TTestCert> Certs;
};

// The signer's common name and the signing-time attribute of a detached signature; the
// signature is checked with openssl first (empty name when it does not verify).
struct TSignatureFacts {
    std::string SignerCommonName;
    TDateTime SigningTime = 0;
};
TSignatureFacts InspectSignature(const std::string& signatureDer, const std::string& data);

} // namespace quillor::test
