#pragma once
// Which settings file the agent reads: the one in the working directory, as the portable build has
// always had it, or the user's own in the config folder when the working directory has none (an
// installed agent started at login runs in the home folder).

#include <filesystem>

namespace quillor {

// <executable name>.ini when the working directory holds it (returned as that bare name), else
// quillor.ini in the user's config folder (which need not exist).
std::filesystem::path SettingsFilePath();

} // namespace quillor
