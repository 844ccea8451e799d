#pragma once
// The names of the private files' temporaries, which both platforms' writers make and their
// cleaners look for.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace quillor {

// ".~quillor-" and six letters (mkstemp's XXXXXX, or random ones under Windows).
constexpr std::string_view kTemporaryPrefix = ".~quillor-";
constexpr std::size_t kTemporaryLength = kTemporaryPrefix.size() + 6;

// The entries of the folder whose names are a temporary's (IsTemporaryName), listed first so
// that removing them does not disturb the listing.
std::vector<std::filesystem::path> TemporariesIn(const std::filesystem::path& folder);

} // namespace quillor
