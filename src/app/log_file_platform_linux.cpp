#include "app/log_file_platform.h"

#include <fcntl.h>
#include <locale.h>

namespace quillor {

namespace {

std::string FormatLocale(const std::tm& tm, const char* pattern)
{
    static const locale_t kUserLocale = [] {
        locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
        return loc != static_cast<locale_t>(0)
            ? loc
            : newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    }();
    char buffer[128];
    const std::size_t n = strftime_l(buffer, sizeof buffer, pattern, &tm, kUserLocale);
    return std::string(buffer, n);
}

} // namespace

std::string UserLocaleTime(const std::tm& tm)
{
    return FormatLocale(tm, "%X");
}

std::string UserLocaleDate(const std::tm& tm)
{
    return FormatLocale(tm, "%x");
}

TFileDescriptor OpenExistingForUpdate(const std::filesystem::path& file)
{
    return TFileDescriptor(::open(file.c_str(), O_RDWR | O_CLOEXEC));
}

} // namespace quillor
