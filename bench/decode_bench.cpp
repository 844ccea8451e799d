// Reference for the certificate list: the engine decodes a folder of DER certificates, display
// names included, as the list step does for each container.
//
//   bench_decode [benchmark flags] FOLDER
#include "engine/certinfo.h"
#include "engine/simplesignverify.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// DER bytes of one certificate per element. main fills it before the benchmarks run, so reading
// the files stays out of the measured time.
std::vector<std::string> g_certificates;

void BM_DecodeCertificates(benchmark::State& state)
{
    // Built once outside the timed loop, so its construction is not counted.
    quillor::TSimpleSignVerify engine;
    for (auto _ : state) {
        for (const auto& der : g_certificates) {
            // A fresh result object for each certificate keeps one decode from carrying into the
            // next; its construction and destruction are part of the time.
            quillor::TCertInfo info;
            engine.GetCertificateInfoFromStream(der, info);
            benchmark::DoNotOptimize(info.CertName().data());
        }
    }
    // One iteration decodes the whole folder, so the time per certificate is the reported time
    // divided by this counter: 500 us with 50 certificates is 10 us each.
    state.counters["certificates"] = static_cast<double>(g_certificates.size());
}
BENCHMARK(BM_DecodeCertificates)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Removes the benchmark flags it recognises from argv, so the count below sees only the
    // program name and the folder.
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::cerr << "usage: bench_decode [benchmark flags] FOLDER_OF_DER_CERTIFICATES\n";
        return 2;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        if (entry.path().extension() == ".cer") {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no specified order; sorting gives each run the same decoding
    // sequence.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        g_certificates.emplace_back(
            std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (g_certificates.empty()) {
        std::cerr << "bench_decode: no .cer files in " << argv[1] << "\n";
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
