# Windows (the mingw-w64 cross build of scripts/build-windows): what is built there and how.
#
# The subsystems that build and link for Windows so far (the key tool of tools/ with them; gui:
# only the headless agent, no Qt). token (PKCS #11 through p11-kit) waits for a Windows side.
set(QUILLOR_WINDOWS_PARTS common platform cryptoservice idcard engine signer pathloader update app gui)
set(windowsParts)
foreach(part IN LISTS QUILLOR_PARTS)
  if(part IN_LIST QUILLOR_WINDOWS_PARTS)
    list(APPEND windowsParts ${part})
  endif()
endforeach()
set(QUILLOR_PARTS "${windowsParts}")

# Windows 10 API level; windows.h without its min/max macros; wide-character API by default; the
# C runtime's localtime_r / gmtime_r.
add_compile_definitions(NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L)

# The static libraries' own system dependencies, which their CMake and pkg-config files name only
# for a shared build.
set(OPENSSL_USE_STATIC_LIBS TRUE)
macro(quillor_windows_static_links)
  foreach(target OpenSSL::Crypto OpenSSL::SSL)
    if(TARGET ${target})
      set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES
        ws2_32 crypt32 advapi32 user32 bcrypt)
    endif()
  endforeach()
  if(TARGET PkgConfig::LIBZIP)
    # Its own archive is linked by path already; a bare "zip" would be looked for in no folder.
    set(libzipDependencies ${LIBZIP_STATIC_LIBRARIES})
    list(REMOVE_ITEM libzipDependencies zip)
    set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_LINK_LIBRARIES
      ${libzipDependencies})
    set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
      ZIP_STATIC)
  endif()
endmacro()

# Tests (and their discovery at build time) run under wine64 in a Wine prefix of the build's own,
# which scripts/build-windows makes once (wineboot -i) before the first build.
if(QUILLOR_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${PROJECT_BINARY_DIR}/wine WINEDEBUG=-all
    "WINEDLLOVERRIDES=mscoree,mshtml=" ${QUILLOR_WINE64})
endif()
