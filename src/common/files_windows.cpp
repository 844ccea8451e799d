#include "common/files.h"

#include <windows.h>

namespace quillor {

namespace {

// A file handle closed on every path. Handles are not inherited by programs we start unless asked
// for, so no flag is needed for that here.
class THandle {
public:
    explicit THandle(HANDLE handle)
        : m_handle(handle)
    {
    }
    ~THandle()
    {
        if (valid()) {
            CloseHandle(m_handle);
        }
    }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    bool close()
    {
        const bool closed = CloseHandle(m_handle) != 0;
        m_handle = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE m_handle;
};

bool writeAll(HANDLE file, std::string_view content)
{
    while (!content.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, content.data(), chunk, &written, nullptr) || written == 0) {
            return false;
        }
        content.remove_prefix(written);
    }
    return true;
}

// The Windows rights have no "mode": a file readable by others (0644) or the user only (0600)
// both inherit the folder's ACL, which in the user's profile is the user's alone.
THandle createFile(const std::filesystem::path& path, DWORD disposition)
{
    return THandle(CreateFileW(
        path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

} // namespace

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path)
{
    THandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK) {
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
    THandle file = createFile(path, CREATE_ALWAYS);
    return file.valid() && writeAll(file.get(), content) && file.close();
}

} // namespace quillor
