// Reference for one signing request: only the work no implementation can skip. Each iteration
// reads the container's encrypted PKCS #8 key and its certificate from disk, decrypts the key with
// the password and makes a detached CMS signature (signer certificate, signing time) of the data.
//
//   bench_sign_ref [benchmark flags] KEY.der CERT.der PASSWORD DATA_BYTES
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <stdexcept>
#include <string>

namespace {

std::string g_keyFile;
std::string g_certFile;
std::string g_password;
std::string g_data;

template <auto Free> struct TDeleter {
    template <typename T> void operator()(T* p) const { Free(p); }
};
template <typename T, auto Free> using TPtr = std::unique_ptr<T, TDeleter<Free>>;

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string SignOnce()
{
    const std::string keyDer = ReadFile(g_keyFile);
    const std::string certDer = ReadFile(g_certFile);
    auto p = reinterpret_cast<const unsigned char*>(keyDer.data());
    TPtr<X509_SIG, X509_SIG_free> encrypted(
        d2i_X509_SIG(nullptr, &p, static_cast<long>(keyDer.size())));
    if (!encrypted) {
        throw std::runtime_error("the key is not an encrypted PKCS #8 structure");
    }
    TPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
        PKCS8_decrypt(encrypted.get(), g_password.data(), static_cast<int>(g_password.size())));
    if (!info) {
        throw std::runtime_error("the key does not decrypt");
    }
    TPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_PKCS82PKEY(info.get()));
    auto c = reinterpret_cast<const unsigned char*>(certDer.data());
    TPtr<X509, X509_free> cert(d2i_X509(nullptr, &c, static_cast<long>(certDer.size())));
    if (!key || !cert) {
        throw std::runtime_error("bad key or certificate");
    }

    constexpr unsigned kFlags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP | CMS_PARTIAL;
    TPtr<BIO, BIO_free> in(BIO_new_mem_buf(g_data.data(), static_cast<int>(g_data.size())));
    TPtr<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        CMS_sign(nullptr, nullptr, nullptr, nullptr, kFlags));
    CMS_SignerInfo* si = CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(), kFlags);
    TPtr<ASN1_TIME, ASN1_TIME_free> now(ASN1_TIME_set(nullptr, std::time(nullptr)));
    if (si == nullptr
        || CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, now->type, now.get(), -1) != 1
        || CMS_final(cms.get(), in.get(), nullptr, kFlags) != 1) {
        throw std::runtime_error("signing failed");
    }
    unsigned char* der = nullptr;
    const int n = i2d_CMS_ContentInfo(cms.get(), &der);
    std::string signature(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return signature;
}

void BM_SignRequestWork(benchmark::State& state)
{
    for (auto _ : state) {
        auto signature = SignOnce();
        benchmark::DoNotOptimize(signature.data());
    }
}
BENCHMARK(BM_SignRequestWork)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc < 5) {
        std::cerr << "usage: bench_sign_ref [benchmark flags] KEY.der CERT.der PASSWORD DATA_BYTES"
                     " [SIGNATURE_OUT]\n";
        return 2;
    }
    g_keyFile = argv[1];
    g_certFile = argv[2];
    g_password = argv[3];
    g_data.assign(static_cast<std::size_t>(std::strtoul(argv[4], nullptr, 10)), 'x');
    try {
        // One signature first, written out so that the caller can verify it independently.
        const auto signature = SignOnce();
        if (argc > 5) {
            std::ofstream(argv[5], std::ios::binary) << signature;
        }
    } catch (const std::exception& e) {
        std::cerr << "bench_sign_ref: " << e.what() << "\n";
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
