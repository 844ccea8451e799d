#pragma once
// The shell's known folders and a security descriptor for folders and files only their user may
// open: what the per-user folders and the private files stand on under Windows.

#include <filesystem>
#include <memory>
#include <windows.h>

#include <shlobj.h>

namespace quillor {

// The known folder (FOLDERID_LocalAppData, FOLDERID_RoamingAppData, FOLDERID_Profile ...), not
// created when it is missing; empty when the shell has none.
std::filesystem::path KnownFolder(const KNOWNFOLDERID& id);

// An explicit, protected DACL that lets in the user this process runs as and the system account,
// and no one else; inherited by what is created inside a folder that carries it.
class TOwnerOnlySecurity {
public:
    TOwnerOnlySecurity();
    ~TOwnerOnlySecurity();
    TOwnerOnlySecurity(const TOwnerOnlySecurity&) = delete;
    TOwnerOnlySecurity& operator=(const TOwnerOnlySecurity&) = delete;

    // For CreateDirectoryW / CreateFileW; nullptr when the descriptor could not be made.
    SECURITY_ATTRIBUTES* Attributes() { return m_descriptor ? &m_attributes : nullptr; }

private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
    SECURITY_ATTRIBUTES m_attributes {};
};

} // namespace quillor
