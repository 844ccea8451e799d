#include "common/files.h"

#include "common/handle_windows.h"
#include <windows.h>

namespace quillor {

namespace {

// The Windows rights have no "mode": a file readable by others (0644) or the user only (0600)
// both inherit the folder's ACL, which in the user's profile is the user's alone.
THandle OpenForWriting(const std::filesystem::path& path, DWORD disposition)
{
    return THandle(CreateFileW(
        path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

} // namespace

bool WriteAll(HANDLE file, std::string_view bytes)
{
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path)
{
    THandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid() || GetFileType(file.get()) != FILE_TYPE_DISK) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(file.get(), &info)
        || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
            return std::nullopt;
        }
        if (n == 0) {
            return content;
        }
        content.append(buffer, n);
    }
}

bool WriteWholeFile(const std::filesystem::path& path, std::string_view content, unsigned /*mode*/)
{
    THandle file = OpenForWriting(path, CREATE_ALWAYS);
    return file.Valid() && WriteAll(file.get(), content) && file.Close();
}

} // namespace quillor
