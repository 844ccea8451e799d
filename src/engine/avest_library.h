#pragma once
// The Avest message library as one engine loaded it: the library handle and its 20 entry points,
// owned by that engine (TSimpleSignVerify) and released only when the engine ends, after
// AvCmInit(2). There is no process-wide table: two engines that both load the library each hold
// their own.
//
// IsAvestProvider is the one answer to "is this an Avest provider".
#include "engine/avcmapi.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quillor {

// Avest provider types; 423 is the Bel Pro provider, whose presence hides type 422 in listings.
inline constexpr std::uint32_t kAvestFirstType = 420;
inline constexpr std::uint32_t kAvestLastType = 424;
inline constexpr std::uint32_t kAvestBelProType = 423;
inline constexpr std::uint32_t kAvestSkippedType = 422;

// A provider is Avest's when its name, in upper-case Latin letters, contains "AVEST CSP". Where
// only the type is known (a verification), the Avest types 420 to 424 are.
bool IsAvestProvider(std::string_view providerName, std::uint32_t providerType);

class TAvestLibrary {
public:
    // Loads the library (a bare name by the system's loader, a path only when no other user could
    // have put it there), binds the 20 entry points and calls AvCmInit(1). Null when the library
    // is not there, lacks an entry point or does not initialise (the caller goes on without it);
    // a library that is there but cannot be loaded fails with
    // "сбой при обращении к AvestCSP : код ошибки <n>".
    static std::unique_ptr<TAvestLibrary> Load(const std::string& name);

    // AvCmInit(2), then the library is unloaded.
    ~TAvestLibrary();
    TAvestLibrary(const TAvestLibrary&) = delete;
    TAvestLibrary& operator=(const TAvestLibrary&) = delete;

    const TAvCmEntryPoints& Api() const { return m_api; }
    // The library's text for a result (AvCmGetErrorInfo), empty when it has none.
    std::string ErrorText(AvCmHandle session, AvCmResult result) const;

private:
    struct TDlClose {
        void operator()(void* handle) const noexcept;
    };

    TAvestLibrary() = default;

    std::unique_ptr<void, TDlClose> m_handle;
    TAvCmEntryPoints m_api;
    bool m_initialised = false;
};

} // namespace quillor
