#include "update/security_package.h"

#include "common/base64.h"
#include "common/text.h"

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace fs = std::filesystem;

namespace quillor {

namespace {

// Certificate files are small; a larger entry is not a certificate (and not worth the memory).
constexpr zip_uint64_t MaxEntrySize = 16u << 20;

bool endsWithIgnoreCase(const std::string& name, const std::string& suffix)
{
    return name.size() > suffix.size()
        && equalsIgnoreCase(name.substr(name.size() - suffix.size()), suffix);
}

bool isRootLevelName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos
        && name.find('\\') == std::string::npos && name.find(':') == std::string::npos
        && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

std::optional<std::string> readWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

} // namespace

void WriteFileAtomically(const fs::path& APath, const std::string& AContent)
{
    std::string tmp = APath.string() + ".XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) {
        throw std::runtime_error("Не удалось записать файл " + APath.string());
    }
    // The TLS files are the user's alone, certificates too (mkstemp makes the file 0600; the umask
    // may take owner bits).
    fchmod(fd, 0600);
    size_t done = 0;
    bool ok = true;
    while (done < AContent.size()) {
        const ssize_t n = write(fd, AContent.data() + done, AContent.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), APath.c_str()) != 0) {
        unlink(tmp.c_str());
        throw std::runtime_error("Не удалось записать файл " + APath.string());
    }
}

std::vector<TReplacedFile> UnpackSecurityPackage(
    const std::string& APackage, const fs::path& AFolder)
{
    std::string bytes;
    if (!Base64ToStream(APackage, bytes)) {
        throw std::runtime_error("Пакет безопасности не является текстом Base64");
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("Пакет безопасности не является архивом ZIP: " + text);
    }
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
        const std::string text = zip_error_strerror(&error);
        zip_source_free(source);
        zip_error_fini(&error);
        throw std::runtime_error("Пакет безопасности не является архивом ZIP: " + text);
    }
    zip_error_fini(&error);

    std::vector<TReplacedFile> replaced;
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
            if (!isRootLevelName(name) || !endsWithIgnoreCase(name, mask)) {
                continue;
            }
            if ((st.valid & ZIP_STAT_SIZE) == 0 || st.size > MaxEntrySize) {
                throw std::runtime_error(
                    "Недопустимый размер файла " + name + " в пакете безопасности");
            }
            std::unique_ptr<zip_file_t, ZipFileCloser> file(
                zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
            std::string content(static_cast<size_t>(st.size), '\0');
            if (!file
                || zip_fread(file.get(), content.data(), st.size)
                    != static_cast<zip_int64_t>(st.size)) {
                throw std::runtime_error("Не удалось прочитать файл " + name
                    + " из пакета безопасности: " + zip_strerror(archive.get()));
            }
            const fs::path target = AFolder / name;
            TReplacedFile entry {target, readWhole(target)};
            WriteFileAtomically(target, content);
            replaced.push_back(std::move(entry));
        }
    }
    return replaced;
}

void RestoreReplacedFiles(const std::vector<TReplacedFile>& AFiles)
{
    for (auto it = AFiles.rbegin(); it != AFiles.rend(); ++it) {
        try {
            if (it->previous) {
                WriteFileAtomically(it->path, *it->previous);
            } else {
                std::error_code ec;
                fs::remove(it->path, ec);
            }
        } catch (const std::exception&) {
            // Best effort: the other files are still put back.
        }
    }
}

} // namespace quillor
