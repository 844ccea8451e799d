#pragma once
// The program's version information, compiled in from the build (the "version resource").

#include <string>

namespace quillor {

// Reads a value of the version information ("FileVersion", "InternalName", ...). Returns true
// when version information exists; the value stays empty for an unknown key.
bool GetVersionInfoValue(const std::string& key, std::string& value);

std::string FileVersion();

} // namespace quillor
