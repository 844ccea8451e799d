#pragma once
// Builds security packages (ZIP archives) and TLS files for the tests.

#include "common/base64.h"
#include "pathloader/sysproxy.h"
#include "support/temp_dir.h"

#include <stdexcept>
#include <string>
#include <vector>
#include <zip.h>

namespace quillor::test {

// A ZIP archive with the given entries (name, content), as bytes; stored without compression when
// asked, so that a test can find an entry's bytes in the archive.
inline std::string MakeZip(
    const std::vector<std::pair<std::string, std::string>>& entries, bool stored = false)
{
    TTempDir dir;
    const std::string path = (dir.Path() / "p.zip").string();
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (zip == nullptr) {
        throw std::runtime_error("zip_open");
    }
    for (const auto& [name, content] : entries) {
        zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
        const zip_int64_t index
            = source == nullptr ? -1 : zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0
            || (stored
                && zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0)
                    != 0)) {
            if (index < 0) {
                zip_source_free(source);
            }
            zip_discard(zip);
            throw std::runtime_error("zip_file_add " + name);
        }
    }
    if (zip_close(zip) != 0) {
        throw std::runtime_error("zip_close");
    }
    return ReadText(path);
}

// A self-signed loopback certificate and its key (PEM), made with the openssl command.
struct TCertPair {
    std::string Cert;
    std::string Key;
};
inline TCertPair MakeCert(const std::string& cn)
{
    TTempDir dir;
    const std::string key = (dir.Path() / "k.pem").string();
    const std::string cert = (dir.Path() / "c.pem").string();
    std::vector<std::string> args {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=" + cn,
        "-addext", "subjectAltName=IP:127.0.0.1", "-days", "30"};
    RunAndCapture(args);
    TCertPair pair {ReadText(cert), ReadText(key)};
    if (pair.Cert.empty() || pair.Key.empty()) {
        throw std::runtime_error("openssl req failed");
    }
    return pair;
}

} // namespace quillor::test
