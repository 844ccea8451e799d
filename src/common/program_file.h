#pragma once
// The seam under ExecutablePath (common/folders.h): the file of the running program as the
// platform reports it (/proc/self/exe, GetModuleFileNameW).

#include <filesystem>

namespace quillor {

std::filesystem::path RunningProgramFile();

} // namespace quillor
