// Reference for one signing request with a key on a PKCS #11 token: the module stays loaded and its
// slots listed; each iteration logs in with the PIN, finds the private key by CKA_ID, makes a
// detached CMS signature (signer certificate, signing time) of the data with it, and logs out.
// Straight on libp11 and OpenSSL.
//
//   bench_token_sign_ref [benchmark flags] MODULE TOKEN PIN CKA_ID_HEX CERT.der DATA_BYTES
//   [SIG_OUT]
#include "ref_sign.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <libp11.h>
#include <openssl/crypto.h>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using namespace quillor::bench;

// Points into the slot array that main enumerates, so it is valid only until
// PKCS11_release_all_slots; null means that no token had the requested label.
PKCS11_SLOT* g_slot = nullptr;
std::string g_pin;
std::string g_id; // CKA_ID bytes
TPtr<X509, X509_free> g_cert;
std::string g_data;

// Does the token work of one request from login to logout, leaving the signature itself to
// CmsSign, which treats the token key like any other EVP_PKEY. Needs g_slot and g_cert set, which
// main checks before the first call.
std::string SignOnce()
{
    // The 0 selects the normal user rather than the security officer.
    if (PKCS11_login(g_slot, 0, g_pin.c_str()) != 0) {
        throw std::runtime_error("login failed");
    }
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    TPtr<EVP_PKEY, EVP_PKEY_free> key;
    if (PKCS11_enumerate_keys(g_slot->token, &keys, &count) == 0) {
        // The loop ends at the first key whose ID matches and that yields a handle.
        for (unsigned int i = 0; i < count && !key; ++i) {
            // Compared with an explicit length, because an ID is raw bytes and may contain zeros.
            if (std::string_view(reinterpret_cast<const char*>(keys[i].id), keys[i].id_len)
                == g_id) {
                key.reset(PKCS11_get_private_key(&keys[i]));
            }
        }
    }
    if (!key) {
        throw std::runtime_error("no such key");
    }
    std::string signature = CmsSign(g_cert.get(), key.get(), g_data);
    // Releases the key handle while the login still holds, instead of at the end of the scope,
    // after the logout.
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
    // The flags are already removed here, so 7 means the program name and six required arguments;
    // an eighth is the signature's output path.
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
        // The std::string makes this a comparison of text, not of pointers. There is no break, so
        // of several tokens with the same label the last one is taken.
        if (slots[i].token != nullptr && slots[i].token->label == std::string(argv[2])) {
            g_slot = &slots[i];
        }
    }
    std::ifstream certFile(argv[5], std::ios::binary);
    const std::string certDer((std::istreambuf_iterator<char>(certFile)), {});
    auto c = reinterpret_cast<const unsigned char*>(certDer.data());
    g_cert.reset(d2i_X509(nullptr, &c, static_cast<long>(certDer.size())));
    g_pin = argv[3];
    long idSize = 0;
    // Turns the hexadecimal text into raw bytes, the form the token reports: "0A1B" becomes the
    // two bytes 0x0A and 0x1B.
    if (unsigned char* id = OPENSSL_hexstr2buf(argv[4], &idSize)) {
        g_id.assign(reinterpret_cast<const char*>(id), static_cast<std::size_t>(idSize));
        OPENSSL_free(id);
    }
    g_data.assign(static_cast<std::size_t>(std::strtoul(argv[6], nullptr, 10)), 'x');
    int status = 0;
    // Exceptions end in status 1 rather than an early return, so the cleanup below runs after a
    // failure too.
    try {
        if (g_slot == nullptr || !g_cert) {
            throw std::runtime_error("no such token or no certificate");
        }
        // Signing once before the benchmarks shows a wrong PIN or key ID before anything is timed.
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
    // The order matters: slots go back while the module is still loaded, then the module is
    // unloaded, and the context is freed last.
    PKCS11_release_all_slots(ctx, slots, slotCount);
    PKCS11_CTX_unload(ctx);
    PKCS11_CTX_free(ctx);
    return status;
}
