#include "update/security_package.h"

#include "common/base64.h"
#include "common/c_handle.h"
#include "common/files.h"
#include "common/private_files.h"
#include "common/text.h"

#include <memory>
#include <stdexcept>
#include <zip.h>

namespace fs = std::filesystem;

namespace quillor {

namespace {

// Certificate files are small; a larger entry is not a certificate (and not worth the memory).
constexpr zip_uint64_t kMaxEntrySize = 16u << 20;

bool EndsWithIgnoreCase(const std::string& name, const std::string& suffix)
{
    return name.size() > suffix.size()
        && EqualsIgnoreCase(name.substr(name.size() - suffix.size()), suffix);
}

bool IsRootLevelName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos
        && name.find('\\') == std::string::npos && name.find(':') == std::string::npos
        && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

using TZipArchive = TCHandle<zip_t, zip_discard>;
using TZipFile = TCHandle<zip_file_t, zip_fclose>;
using TZipSource = TCHandle<zip_source_t, zip_source_free>;

// libzip's error record for the calls that report through one, freed on every path.
class TZipError {
public:
    TZipError() { zip_error_init(&m_error); }
    ~TZipError() { zip_error_fini(&m_error); }
    TZipError(const TZipError&) = delete;
    TZipError& operator=(const TZipError&) = delete;
    zip_error_t* get() { return &m_error; }
    std::string Text() { return zip_error_strerror(&m_error); }

private:
    zip_error_t m_error;
};

// The TLS files are the user's alone, certificates too.
void WriteFile(const fs::path& path, const std::string& content)
{
    std::error_code ec;
    if (!ReplacePrivateFile(path, content, ec)) {
        throw std::runtime_error("Не удалось записать файл " + path.string());
    }
}

[[noreturn]] void Unreadable(const std::string& name, const char* reason)
{
    throw std::runtime_error(
        "Не удалось прочитать файл " + name + " из пакета безопасности: " + reason);
}

// The entry's bytes, read to its end: only there does libzip compare the CRC. The size the archive
// announces is not trusted, the bytes read are counted.
std::string ReadEntry(zip_t* archive, zip_uint64_t index, const std::string& name)
{
    TZipFile file(zip_fopen_index(archive, index, 0));
    if (!file) {
        Unreadable(name, zip_strerror(archive));
    }
    std::string content;
    char buffer[1 << 16];
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            Unreadable(name, zip_file_strerror(file.get()));
        }
        if (n == 0) {
            return content;
        }
        if (content.size() + static_cast<std::size_t>(n) > kMaxEntrySize) {
            throw std::runtime_error(
                "Недопустимый размер файла " + name + " в пакете безопасности");
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

std::vector<TReplacedFile> UnpackSecurityPackage(const std::string& package, const fs::path& folder)
{
    std::string bytes;
    if (!Base64ToStream(package, bytes)) {
        throw std::runtime_error("Пакет безопасности не является текстом Base64");
    }
    TZipError error;
    TZipSource source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, error.get()));
    if (!source) {
        throw std::runtime_error("Пакет безопасности не является архивом ZIP: " + error.Text());
    }
    TZipArchive archive(
        zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, error.get()));
    if (!archive) {
        throw std::runtime_error("Пакет безопасности не является архивом ZIP: " + error.Text());
    }
    (void)source.release(); // the archive owns it now

    // Every entry is read whole (and so its CRC checked) before the first file is replaced.
    std::vector<std::pair<std::string, std::string>> entries; // certificates first, then keys
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (const char* mask : {".cer", ".pem"}) {
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0
                || st.name == nullptr) {
                continue;
            }
            const std::string name = st.name;
            if (!IsRootLevelName(name) || !EndsWithIgnoreCase(name, mask)) {
                continue;
            }
            if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > kMaxEntrySize) {
                throw std::runtime_error(
                    "Недопустимый размер файла " + name + " в пакете безопасности");
            }
            entries.emplace_back(
                name, ReadEntry(archive.get(), static_cast<zip_uint64_t>(i), name));
        }
    }

    std::vector<TReplacedFile> replaced;
    try {
        for (const auto& [name, content] : entries) {
            const fs::path target = folder / PathFromUtf8(name);
            TReplacedFile entry {target, ReadWholeFile(target)};
            WriteFile(target, content);
            replaced.push_back(std::move(entry));
        }
    } catch (...) {
        // A certificate beside a key it does not belong to would keep the next start from
        // serving: what was replaced goes back.
        RestoreReplacedFiles(replaced);
        throw;
    }
    return replaced;
}

void RestoreReplacedFiles(const std::vector<TReplacedFile>& files)
{
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        try {
            if (it->Previous) {
                WriteFile(it->Path, *it->Previous);
            } else {
                std::error_code ec;
                fs::remove(it->Path, ec);
            }
        } catch (const std::exception&) {
            // Best effort: the other files are still put back.
        }
    }
}

} // namespace quillor
