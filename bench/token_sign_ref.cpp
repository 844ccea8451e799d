// Reference for one signing request with a key on a PKCS #11 token: the module stays loaded and its
// slots listed; each iteration logs in with the PIN, finds the private key by CKA_ID, makes a
// detached CMS signature (signer certificate, signing time) of the data with it, and logs out.
// Straight on libp11 and OpenSSL.
//
//   bench_token_sign_ref [benchmark flags] MODULE TOKEN PIN CKA_ID_HEX CERT.der DATA_BYTES
//   [SIG_OUT]
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <libp11.h>
#include <memory>
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <stdexcept>
#include <string>

namespace {

template <auto Free> struct Deleter {
    template <typename T> void operator()(T* p) const { Free(p); }
};
template <typename T, auto Free> using Ptr = std::unique_ptr<T, Deleter<Free>>;

PKCS11_SLOT* g_slot = nullptr;
std::string g_pin;
std::string g_id;
Ptr<X509, X509_free> g_cert;
std::string g_data;

std::string Hex(const unsigned char* bytes, std::size_t size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

std::string SignOnce()
{
    if (PKCS11_login(g_slot, 0, g_pin.c_str()) != 0) {
        throw std::runtime_error("login failed");
    }
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    Ptr<EVP_PKEY, EVP_PKEY_free> key;
    if (PKCS11_enumerate_keys(g_slot->token, &keys, &count) == 0) {
        for (unsigned int i = 0; i < count && !key; ++i) {
            if (Hex(keys[i].id, keys[i].id_len) == g_id) {
                key.reset(PKCS11_get_private_key(&keys[i]));
            }
        }
    }
    if (!key) {
        throw std::runtime_error("no such key");
    }
    constexpr unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP | CMS_PARTIAL;
    Ptr<BIO, BIO_free> in(BIO_new_mem_buf(g_data.data(), static_cast<int>(g_data.size())));
    Ptr<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    CMS_SignerInfo* si = CMS_add1_signer(cms.get(), g_cert.get(), key.get(), EVP_sha256(), flags);
    Ptr<ASN1_TIME, ASN1_TIME_free> now(ASN1_TIME_set(nullptr, std::time(nullptr)));
    if (si == nullptr
        || CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, now->type, now.get(), -1) != 1
        || CMS_final(cms.get(), in.get(), nullptr, flags) != 1) {
        throw std::runtime_error("signing failed");
    }
    unsigned char* der = nullptr;
    const int n = i2d_CMS_ContentInfo(cms.get(), &der);
    std::string signature(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    key.reset();
    PKCS11_logout(g_slot);
    return signature;
}

void BM_TokenSignRequestWork(benchmark::State& state)
{
    for (auto _ : state) {
        auto signature = SignOnce();
        benchmark::DoNotOptimize(signature.data());
    }
}
BENCHMARK(BM_TokenSignRequestWork)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc < 7) {
        std::cerr << "usage: bench_token_sign_ref [benchmark flags] MODULE TOKEN PIN CKA_ID_HEX "
                     "CERT.der DATA_BYTES [SIGNATURE_OUT]\n";
        return 2;
    }
    PKCS11_CTX* ctx = PKCS11_CTX_new();
    PKCS11_SLOT* slots = nullptr;
    unsigned int slotCount = 0;
    if (PKCS11_CTX_load(ctx, argv[1]) != 0
        || PKCS11_enumerate_slots(ctx, &slots, &slotCount) != 0) {
        std::cerr << "bench_token_sign_ref: the module does not load\n";
        return 1;
    }
    for (unsigned int i = 0; i < slotCount; ++i) {
        if (slots[i].token != nullptr && slots[i].token->label == std::string(argv[2])) {
            g_slot = &slots[i];
        }
    }
    std::ifstream certFile(argv[5], std::ios::binary);
    const std::string certDer((std::istreambuf_iterator<char>(certFile)), {});
    auto c = reinterpret_cast<const unsigned char*>(certDer.data());
    g_cert.reset(d2i_X509(nullptr, &c, static_cast<long>(certDer.size())));
    g_pin = argv[3];
    g_id = argv[4];
    g_data.assign(static_cast<std::size_t>(std::strtoul(argv[6], nullptr, 10)), 'x');
    int status = 0;
    try {
        if (g_slot == nullptr || !g_cert) {
            throw std::runtime_error("no such token or no certificate");
        }
        const auto signature = SignOnce();
        if (argc > 7) {
            std::ofstream(argv[7], std::ios::binary) << signature;
        }
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::cerr << "bench_token_sign_ref: " << e.what() << "\n";
        status = 1;
    }
    benchmark::Shutdown();
    PKCS11_release_all_slots(ctx, slots, slotCount);
    PKCS11_CTX_unload(ctx);
    PKCS11_CTX_free(ctx);
    return status;
}
