#pragma once
// The one owner of a C library's handle (OpenSSL, libcurl, libzip, iconv, FILE): a unique_ptr whose
// deleter is the library's own free function, named in the type so that the owner costs no more
// than the bare pointer.
//
//   using TCurlHandle = TCHandle<CURL, curl_easy_cleanup>;
//   TCurlHandle curl(curl_easy_init());
//
// Descriptors, which are ints, have TFileDescriptor (common/filedescriptor.h).

#include <memory>

namespace quillor {

template <auto Free> struct TCFree {
    template <typename T> void operator()(T* handle) const noexcept { Free(handle); }
};

template <typename T, auto Free> using TCHandle = std::unique_ptr<T, TCFree<Free>>;

} // namespace quillor
