#pragma once
// Folders and files of the user's keys, certificates, settings and logs are the user's alone,
// whatever the umask: folders 0700 and files 0600 from the moment they exist (never made first and
// narrowed afterwards, which would leave a moment in which a secret is open to others).
//
// A file or folder is written whole under a temporary name beside its target and renamed into
// place in one step. Temporary names are hidden (".~quillor-" and six characters); a writer holds
// a lock on its temporary while it works, so what a crashed writer left can be told apart and
// removed later (RemoveStaleTemporaries).

#include "common/filedescriptor.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace quillor {

// Creates the folder and its missing parents, each new one 0700; folders that already exist keep
// their permissions.
bool CreatePrivateFolders(const std::filesystem::path& folder, std::error_code& ec);

// Creates a new file 0600 (it must not exist yet; a link in its place is not followed) and opens
// it with the access flags given (O_WRONLY or O_RDWR). Invalid with errno set on failure.
TFileDescriptor CreatePrivateFile(const std::filesystem::path& path, int accessFlags);

// Writes the file whole and renames it over `path` in one step; the file is 0600.
bool ReplacePrivateFile(
    const std::filesystem::path& path, std::string_view bytes, std::error_code& ec);

// Whether a name is one of the temporary names above.
bool IsTemporaryName(std::string_view name);

// Removes the temporaries that writers which ended without finishing left in the folder; those of
// writers still at work are locked and stay.
void RemoveStaleTemporaries(const std::filesystem::path& folder);

// A private temporary folder beside the folder it will become, locked while it is being filled.
class TPrivateTempFolder {
public:
    // Creates it in `parent`; Path() is empty and ec set on failure.
    TPrivateTempFolder(const std::filesystem::path& parent, std::error_code& ec);
    ~TPrivateTempFolder(); // removes it unless it was committed
    TPrivateTempFolder(const TPrivateTempFolder&) = delete;
    TPrivateTempFolder& operator=(const TPrivateTempFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    // Writes a new file 0600 in the folder and flushes it to the disk.
    bool WriteFile(std::string_view name, std::string_view bytes, std::error_code& ec);
    // Renames the folder to `target` (in the same parent) in one step. Fails with
    // std::errc::file_exists when the target exists; the temporary folder then stays until the
    // object ends.
    bool Commit(const std::filesystem::path& target, std::error_code& ec);

private:
    std::filesystem::path m_path;
    TFileDescriptor m_lock; // the folder, open and locked
    bool m_committed = false;
};

} // namespace quillor
