/*
 * Tells temporaries by name alone, and gathers a folder's matches by full path. The prefix has 10
 * characters, so a match has exactly 16, and the last six may be anything.
 */
#include "common/private_temporaries.h"

#include "common/private_files.h"

namespace quillor {

bool IsTemporaryName(std::string_view name)
{
    return name.size() == kTemporaryLength
        && name.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix;
}

std::vector<std::filesystem::path> TemporariesIn(const std::filesystem::path& folder)
{
    std::error_code ec;
    std::vector<std::filesystem::path> found;
    // A folder that cannot be opened gives an empty list; an error midway ends the loop and keeps
    // what was found.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (IsTemporaryName(it->path().filename().string())) {
            found.push_back(it->path());
        }
    }
    return found;
}

} // namespace quillor
