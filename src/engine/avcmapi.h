#pragma once
// The Avest message API as the engine calls it: 20 C entry points of a library loaded at run time.
// Every entry point returns a 32-bit result code, 0 for success; handles are 32-bit values.
#include <cstdint>

extern "C" {

typedef std::uint32_t AvCmHandle;
typedef std::uint32_t AvCmResult;

// The selector of AvCmOpenCertEnum: the attribute kind, a reserved word, and none or the address
// of a message handle (a pointer-sized word on this platform).
struct AvCmCertSelector {
    std::uint32_t kind;
    std::uint32_t reserved;
    const AvCmHandle* message;
};

// The pair of AvCmVerifyCertStatus: a parameter number and the address of a word holding another.
struct AvCmStatusParam {
    std::uint32_t param;
    const std::uint32_t* value;
};

typedef AvCmResult (*TAvCmGetErrorInfo)(AvCmHandle session, AvCmResult result, std::uint32_t kind,
    char* buffer, std::uint32_t* length, std::uint32_t flags);
typedef AvCmResult (*TAvCmCloseHandle)(AvCmHandle handle, std::uint32_t flags);
typedef AvCmResult (*TAvCmInit)(std::uint32_t mode);
typedef AvCmResult (*TAvCmLogin)(
    std::uint32_t p1, std::uint32_t p2, AvCmHandle* session, std::uint32_t flags);
typedef AvCmResult (*TAvCmLogout)(AvCmHandle session, std::uint32_t flags);
typedef AvCmResult (*TAvCmOpenMsg)(AvCmHandle session, const void* data, std::uint32_t length,
    AvCmHandle* message, std::uint32_t flags);
typedef AvCmResult (*TAvCmMsgSetAttribute)(AvCmHandle message, std::uint32_t attribute,
    const void* value, std::uint32_t p4, std::uint32_t p5, std::uint32_t flags);
typedef AvCmResult (*TAvCmMsgSign)(AvCmHandle message, std::uint32_t flags);
typedef AvCmResult (*TAvCmGetMsg)(
    AvCmHandle message, void* buffer, std::uint32_t* length, std::uint32_t flags);
typedef AvCmResult (*TAvCmOpenCertEnum)(AvCmHandle session, std::uint32_t kind,
    const AvCmCertSelector* selector, AvCmHandle* enumeration, std::uint32_t flags);
typedef AvCmResult (*TAvCmGetCertAttr)(AvCmHandle certificate, std::uint32_t attribute,
    const std::uint32_t* index, void* buffer, std::uint32_t* length, std::uint32_t flags);
typedef AvCmResult (*TAvCmVerifyCertStatus)(AvCmHandle certificate, std::uint32_t kind,
    const AvCmStatusParam* param, std::uint32_t* status, std::uint32_t* status2,
    std::uint32_t flags);
typedef AvCmResult (*TAvCmEnumGet)(
    AvCmHandle enumeration, AvCmHandle* certificate, std::uint32_t flags);
typedef AvCmResult (*TAvCmGetMsgParam)(AvCmHandle message, std::uint32_t param, void* buffer,
    std::uint32_t* length, std::uint32_t flags);
typedef AvCmResult (*TAvCmGetMsgSign)(
    AvCmHandle message, std::uint32_t index, AvCmHandle* signature, std::uint32_t flags);
typedef AvCmResult (*TAvCmFindCertBySign)(
    AvCmHandle signature, AvCmHandle* certificate, std::uint32_t flags);
typedef AvCmResult (*TAvCmMsgVerifySign)(
    AvCmHandle message, AvCmHandle certificate, std::uint32_t flags);
typedef AvCmResult (*TAvCmGetSignAttr)(AvCmHandle signature, std::uint32_t attribute,
    std::uint32_t index, void* buffer, std::uint32_t* length, std::uint32_t flags);
typedef AvCmResult (*TAvCmSetMsgContent)(
    AvCmHandle message, const void* content, std::uint32_t length, std::uint32_t flags);
typedef AvCmResult (*TAvCmImport)(AvCmHandle session, std::uint32_t kind, const void* data,
    std::uint32_t length, std::uint32_t p5, std::uint32_t p6, std::uint32_t flags);

} // extern "C"

namespace quillor {

// Numbers the engine passes and results it relies on.
inline constexpr AvCmResult AVCM_E_BASE = 0xE82A0100;
inline constexpr AvCmResult AVCM_E_ENUM_END = 0xE82A0125;
inline constexpr AvCmResult AVCM_E_NOTHING_TO_ENUM = 0xE82A0126;
inline constexpr std::uint32_t AVCM_ATTR_CERT = 803;
inline constexpr std::uint32_t AVCM_ATTR_COUNT = 804;
inline constexpr std::uint32_t AVCM_ATTR_OID = 4162;
inline constexpr std::uint32_t AVCM_ATTR_AS_STRING = 4163;

// The entry points of one loaded library (TAvestLibrary), in binding order.
struct TAvCmEntryPoints {
    TAvCmGetErrorInfo AvCmGetErrorInfo = nullptr;
    TAvCmCloseHandle AvCmCloseHandle = nullptr;
    TAvCmInit AvCmInit = nullptr;
    TAvCmLogin AvCmLogin = nullptr;
    TAvCmLogout AvCmLogout = nullptr;
    TAvCmOpenMsg AvCmOpenMsg = nullptr;
    TAvCmMsgSetAttribute AvCmMsgSetAttribute = nullptr;
    TAvCmMsgSign AvCmMsgSign = nullptr;
    TAvCmGetMsg AvCmGetMsg = nullptr;
    TAvCmOpenCertEnum AvCmOpenCertEnum = nullptr;
    TAvCmGetCertAttr AvCmGetCertAttr = nullptr;
    TAvCmVerifyCertStatus AvCmVerifyCertStatus = nullptr;
    TAvCmEnumGet AvCmEnumGet = nullptr;
    TAvCmGetMsgParam AvCmGetMsgParam = nullptr;
    TAvCmGetMsgSign AvCmGetMsgSign = nullptr;
    TAvCmFindCertBySign AvCmFindCertBySign = nullptr;
    TAvCmMsgVerifySign AvCmMsgVerifySign = nullptr;
    TAvCmGetSignAttr AvCmGetSignAttr = nullptr;
    TAvCmSetMsgContent AvCmSetMsgContent = nullptr;
    TAvCmImport AvCmImport = nullptr;
};

} // namespace quillor
