#include "platform/shared_library.h"

#include "common/wide_text_windows.h"

#include <windows.h>

namespace quillor::platform {

TLibraryOpen OpenSharedLibrary(const std::string& name)
{
    TLibraryOpen result;
    const std::wstring wide = WideFromUtf8(name);
    // A bare name only from the system's folders, never the working folder; a path's own folder
    // for what it depends on.
    const DWORD search = LibraryNameHasFolder(name)
        ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
        : LOAD_LIBRARY_SEARCH_SYSTEM32;
    result.Handle = reinterpret_cast<void*>(LoadLibraryExW(wide.c_str(), nullptr, search));
    if (result.Handle == nullptr) {
        const DWORD error = GetLastError();
        result.Missing = error == ERROR_MOD_NOT_FOUND || error == ERROR_FILE_NOT_FOUND
            || error == ERROR_PATH_NOT_FOUND;
    }
    return result;
}

void* SharedLibrarySymbol(void* handle, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void CloseSharedLibrary(void* handle)
{
    FreeLibrary(static_cast<HMODULE>(handle));
}

bool LibraryNameHasFolder(const std::string& name)
{
    return name.find_first_of("/\\:") != std::string::npos;
}

} // namespace quillor::platform
