#pragma once
// What the activity log needs of the system: the user's own format of a time and a date, and the
// daily file opened again to add to it.

#include "common/filedescriptor.h"

#include <ctime>
#include <filesystem>
#include <string>

namespace quillor {

// The time of day ("%X") and the short date ("%x") as the user's locale writes them: LC_TIME from
// the environment on Linux, the user's regional settings on Windows.
std::string UserLocaleTime(const std::tm& tm);
std::string UserLocaleDate(const std::tm& tm);

// An existing file opened to read and write, not inherited by programs the agent starts; invalid
// with errno set on failure.
TFileDescriptor OpenExistingForUpdate(const std::filesystem::path& file);

} // namespace quillor
