// The security package: Base64 text of a ZIP archive unpacked into the TLS files' folder. Whatever
// the archive holds, nothing may be written outside the folder nor anything but *.cer / *.pem.

#include "common/base64.h"
#include "update/security_package.h"

#include <unistd.h>

#include <cstdint>
#include <exception>
#include <filesystem>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fs::path kRoot
        = fs::temp_directory_path() / ("quillor-fuzz-package-" + std::to_string(::getpid()));
    static const fs::path kFolder = kRoot / "tls";
    fs::remove_all(kRoot);
    fs::create_directories(kFolder);
    // The raw bytes are the archive; the service sends them in Base64.
    const std::string package
        = quillor::Base64Encode(std::string(reinterpret_cast<const char*>(data), size));
    try {
        const auto replaced = quillor::UnpackSecurityPackage(package, kFolder);
        quillor::RestoreReplacedFiles(replaced);
    } catch (const std::exception&) {
    }
    for (const auto& entry : fs::recursive_directory_iterator(kRoot)) {
        const fs::path& path = entry.path();
        if (path == kFolder) {
            continue;
        }
        const auto extension = path.extension();
        if (path.parent_path() != kFolder || !entry.is_regular_file()
            || (extension != ".cer" && extension != ".pem")) {
            __builtin_trap(); // written outside the folder, or not a certificate or key file
        }
    }
    return 0;
}
