# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the POSIX thread model, for
# std::thread and std::mutex). QUILLOR_WINDOWS_DEPS is the prefix scripts/build-windows fills with
# the cross-built libraries; CMake searches it and the mingw sysroot, never the build machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUILLOR_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QUILLOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLOR_MINGW_TRIPLE}-windres)

if(NOT QUILLOR_WINDOWS_DEPS AND DEFINED ENV{QUILLOR_WINDOWS_DEPS})
  set(QUILLOR_WINDOWS_DEPS "$ENV{QUILLOR_WINDOWS_DEPS}")
endif()
# try_compile projects read this file again: hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLOR_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${QUILLOR_MINGW_TRIPLE} ${QUILLOR_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: no libstdc++, libgcc or winpthread DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run under Wine (cmake/QuillorWindows.cmake gives it the build's own prefix).
# Debian keeps wine64 out of PATH, in /usr/lib/wine.
find_program(QUILLOR_WINE64 NAMES wine64 wine PATHS /usr/lib/wine)
if(QUILLOR_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLOR_WINE64})
endif()

# pkg-config (libzip) reads only the prefix's files, never the build machine's.
if(QUILLOR_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${QUILLOR_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
# zlib's mingw package has both a static library and a DLL's import library: the static one.
set(ZLIB_USE_STATIC_LIBS ON)
