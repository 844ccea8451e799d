#include "platform/shared_library.h"

#include <dlfcn.h>

namespace quillor::platform {

TLibraryOpen OpenSharedLibrary(const std::string& name)
{
    dlerror();
    TLibraryOpen result;
    result.Handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (result.Handle == nullptr) {
        const char* error = dlerror();
        const std::string reason = error != nullptr ? error : "";
        result.Missing
            = reason.empty() || reason.find("No such file or directory") != std::string::npos;
    }
    return result;
}

void* SharedLibrarySymbol(void* handle, const char* name)
{
    return dlsym(handle, name);
}

void CloseSharedLibrary(void* handle)
{
    dlclose(handle);
}

bool LibraryNameHasFolder(const std::string& name)
{
    return name.find('/') != std::string::npos;
}

} // namespace quillor::platform
