/*
 * Loads the Avest message library at run time and turns its C functions into a table the engine
 * calls through. Load opens the library, resolves each symbol and initialises it, and hands out an
 * object only when all of that succeeded. Until then a local unique_ptr owns the half-built
 * object, so each early return also unloads the library. The m_initialised flag tells the
 * destructor whether the closing AvCmInit(2) is due.
 */
#include "engine/avest_library.h"

#include "common/file_trust.h"
#include "common/text.h"
#include "platform/lasterror.h"
#include "platform/shared_library.h"

#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace quillor {

// A non-empty name decides alone and the type is then ignored: type 423 under another name is not
// Avest, while "Avest CSP Bel" matches with any type.
bool IsAvestProvider(std::string_view providerName, std::uint32_t providerType)
{
    if (providerName.empty()) {
        return providerType >= kAvestFirstType && providerType <= kAvestLastType;
    }
    std::string upper(providerName);
    // Only a to z are raised, independent of the locale; bytes of other alphabets pass unchanged.
    for (auto& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper.find("AVEST CSP") != std::string::npos;
}

void TAvestLibrary::TDlClose::operator()(void* handle) const noexcept
{
    platform::CloseSharedLibrary(handle);
}

std::unique_ptr<TAvestLibrary> TAvestLibrary::Load(const std::string& name)
{
    // A library named by its path is loaded only if no other user could have put it there; a bare
    // name is looked up by the system's loader in the system's folders.
    if (platform::LibraryNameHasFolder(name) && !MayUseFile(name)) {
        return nullptr;
    }
    const platform::TLibraryOpen opened = platform::OpenSharedLibrary(name);
    void* handle = opened.Handle;
    if (handle == nullptr) {
        if (opened.Missing) {
            return nullptr; // no library: the engine goes on without the message API
        }
        // The library was found but would not load. The number in the text is this fixed constant,
        // not a code taken from the loader.
        throw std::runtime_error("сбой при обращении к AvestCSP : код ошибки "
            + std::to_string(platform::ERROR_BAD_EXE_FORMAT));
    }
    std::unique_ptr<TAvestLibrary> library(new TAvestLibrary);
    // From here the object owns the handle; the raw copy is used only for symbol lookup.
    library->m_handle.reset(handle);
    auto& api = library->m_api;
    bool complete = true;
    // A missing symbol only clears the flag, so the check after the last bind covers the whole
    // table.
    const auto bind = [&](auto& entry, const char* symbolName) {
        void* symbol = platform::SharedLibrarySymbol(handle, symbolName);
        if (symbol == nullptr) {
            complete = false;
        }
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(symbol);
    };
    bind(api.AvCmGetErrorInfo, "AvCmGetErrorInfo");
    bind(api.AvCmCloseHandle, "AvCmCloseHandle");
    bind(api.AvCmInit, "AvCmInit");
    bind(api.AvCmLogin, "AvCmLogin");
    bind(api.AvCmLogout, "AvCmLogout");
    bind(api.AvCmOpenMsg, "AvCmOpenMsg");
    bind(api.AvCmMsgSetAttribute, "AvCmMsgSetAttribute");
    bind(api.AvCmMsgSign, "AvCmMsgSign");
    bind(api.AvCmGetMsg, "AvCmGetMsg");
    bind(api.AvCmOpenCertEnum, "AvCmOpenCertEnum");
    bind(api.AvCmGetCertAttr, "AvCmGetCertAttr");
    bind(api.AvCmVerifyCertStatus, "AvCmVerifyCertStatus");
    bind(api.AvCmEnumGet, "AvCmEnumGet");
    bind(api.AvCmGetMsgParam, "AvCmGetMsgParam");
    bind(api.AvCmGetMsgSign, "AvCmGetMsgSign");
    bind(api.AvCmFindCertBySign, "AvCmFindCertBySign");
    bind(api.AvCmMsgVerifySign, "AvCmMsgVerifySign");
    bind(api.AvCmGetSignAttr, "AvCmGetSignAttr");
    bind(api.AvCmSetMsgContent, "AvCmSetMsgContent");
    bind(api.AvCmImport, "AvCmImport");
    if (!complete) {
        return nullptr; // released silently
    }
    if (const auto result = api.AvCmInit(1); result != 0) {
        library->ErrorText(0, result); // asked as every failed result is; the failure stays quiet
        return nullptr;
    }
    // Set only after AvCmInit(1) succeeded, so a library that refused to start is unloaded without
    // AvCmInit(2).
    library->m_initialised = true;
    return library;
}

// The body runs before the members are destroyed, so the library is still loaded when AvCmInit(2)
// is called.
TAvestLibrary::~TAvestLibrary()
{
    if (m_initialised && m_api.AvCmInit != nullptr) {
        m_api.AvCmInit(2);
    }
}

std::string TAvestLibrary::ErrorText(AvCmHandle session, AvCmResult result) const
{
    const auto getErrorInfo = m_api.AvCmGetErrorInfo;
    if (getErrorInfo == nullptr) {
        return {};
    }
    std::uint32_t length = 0;
    // The first call only asks for the size. A length of 0 or 1 holds no text beyond a terminator,
    // and sizes from 1048576 bytes up are refused before anything is allocated.
    if (getErrorInfo(session, result, 1, nullptr, &length, 8) != 0 || length <= 1
        || length >= (1u << 20)) {
        return {};
    }
    std::string buffer(length, '\0');
    if (getErrorInfo(session, result, 1, buffer.data(), &length, 8) != 0) {
        return {};
    }
    // Cuts at the first zero byte: a 12-byte buffer with 11 characters and a terminator becomes 11
    // characters.
    buffer.resize(std::strlen(buffer.c_str()));
    return AnsiToUtf8(buffer);
}

} // namespace quillor
