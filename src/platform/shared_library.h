#pragma once
// Loading a library at run time by name or path (dlopen on Linux, LoadLibraryW on Windows).

#include <string>

namespace quillor::platform {

struct TLibraryOpen {
    void* Handle = nullptr; // null when it did not load
    bool Missing = false; // it did not load because there is no such file
};

// A name with a folder in it is that file; a bare name is looked up by the system's loader in the
// system's folders.
TLibraryOpen OpenSharedLibrary(const std::string& name);
void* SharedLibrarySymbol(void* handle, const char* name);
void CloseSharedLibrary(void* handle);
// Whether the name says where the file is (then it must pass the file trust check first).
bool LibraryNameHasFolder(const std::string& name);

} // namespace quillor::platform
