// Signing with the content's digest worked out beforehand (while a large text arrived) must give
// the very signature that reading the content gives.
#include "pki.h"
#include "platform/cmssign.h"
#include "platform/digest.h"

#include <gtest/gtest.h>

using namespace quillor;

TEST(SignDetached, KnownDigestGivesTheSameSignatureWithoutReadingTheData)
{
    test::TPkiCertSpec spec;
    spec.CommonName = "Digest Signer";
    spec.Rsa = true; // PKCS #1 v1.5 signatures repeat: the two ways can be compared byte for byte
    const auto signer = test::IssueCert(spec, nullptr);
    const std::string data(200000, 'd');
    const platform::TSigningTimeFields when {2024, 3, 5, 14, 7, 9};
    const auto sign = [&](const EVP_MD* md, std::string_view digest) {
        std::string der;
        EXPECT_TRUE(platform::SignDetached(
            signer.Key.get(), signer.Cert.get(), md, data, when, der, digest));
        return der;
    };

    const std::string read = sign(EVP_sha256(), {});
    EXPECT_EQ(sign(EVP_sha256(), platform::TSha256::Of(data)), read);
    EXPECT_TRUE(test::OpensslVerifies(read, data));

    // The digest given is the one signed.
    const std::string other = sign(EVP_sha256(), platform::TSha256::Of("other"));
    EXPECT_FALSE(test::OpensslVerifies(other, data));
    EXPECT_TRUE(test::OpensslVerifies(other, "other"));

    // A signer of another hash reads the data.
    const std::string sha384 = sign(EVP_sha384(), platform::TSha256::Of(data));
    EXPECT_EQ(sha384, sign(EVP_sha384(), {}));
    EXPECT_TRUE(test::OpensslVerifies(sha384, data));
}
