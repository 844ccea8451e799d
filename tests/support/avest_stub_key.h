#pragma once
// The stand-in Avest library's key: the library signs with the key and certificate it finds in
// its folder (key.pem, cert.pem), and the engine lists it through a container of the Avest
// provider.
#include "support/testcerts.h"

#include <filesystem>

namespace quillor::test {

// Writes the key and certificate of cert into stubDir and makes the container "av1" of the
// provider "Avest CSP Bel" (type 420, which the providers file must hold) with them. False when
// the provider or the container could not be had.
bool InstallAvestStubKey(const std::filesystem::path& stubDir, const TTestCert& cert);

} // namespace quillor::test
