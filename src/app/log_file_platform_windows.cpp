#include "app/log_file_platform.h"

#include "common/text.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace quillor {

namespace {

SYSTEMTIME SystemTimeOf(const std::tm& tm)
{
    SYSTEMTIME time {};
    time.wYear = static_cast<WORD>(tm.tm_year + 1900);
    time.wMonth = static_cast<WORD>(tm.tm_mon + 1);
    time.wDay = static_cast<WORD>(tm.tm_mday);
    time.wHour = static_cast<WORD>(tm.tm_hour);
    time.wMinute = static_cast<WORD>(tm.tm_min);
    time.wSecond = static_cast<WORD>(tm.tm_sec);
    return time;
}

std::string Utf8Of(const wchar_t* text, int length)
{
    if (length <= 1) {
        return {};
    }
    // The length counts the closing zero.
    return Utf16leToUtf8(std::string_view(reinterpret_cast<const char*>(text),
        static_cast<std::size_t>(length - 1) * sizeof(wchar_t)));
}

} // namespace

std::string UserLocaleTime(const std::tm& tm)
{
    const SYSTEMTIME time = SystemTimeOf(tm);
    wchar_t buffer[128];
    return Utf8Of(buffer,
        GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &time, nullptr, buffer, std::size(buffer)));
}

std::string UserLocaleDate(const std::tm& tm)
{
    const SYSTEMTIME time = SystemTimeOf(tm);
    wchar_t buffer[128];
    return Utf8Of(buffer,
        GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE, &time, nullptr, buffer,
            std::size(buffer), nullptr));
}

TFileDescriptor OpenExistingForUpdate(const std::filesystem::path& file)
{
    return TFileDescriptor(_wopen(file.c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT));
}

} // namespace quillor
