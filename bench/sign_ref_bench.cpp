// Reference for one signing request: only the work no implementation can skip. Each iteration
// reads the container's encrypted PKCS #8 key and its certificate from disk, decrypts the key with
// the password and makes a detached CMS signature (signer certificate, signing time) of the data.
//
//   bench_sign_ref [benchmark flags] KEY.der CERT.der PASSWORD DATA_BYTES
#include "ref_sign.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

using namespace quillor::bench;

std::string g_keyFile;
std::string g_certFile;
std::string g_password;
std::string g_data;

std::string SignOnce()
{
    return SignWithContainerKey(g_keyFile, g_certFile, g_password, g_data);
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
