# Every library the code base links, found once and in one way (each package's own CMake
# configuration where Debian ships one), so that a subsystem names targets, never finders.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(pugixml REQUIRED CONFIG)
# Debian's libzip CMake files name the zipcmp tools of another package: pkg-config instead.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET GLOBAL libzip)
# PKCS #11 tokens: libp11 for tokens and keys, p11-kit for the registered modules (no CMake files).
if("token" IN_LIST QUILLOR_PARTS)
  pkg_check_modules(LIBP11 REQUIRED IMPORTED_TARGET GLOBAL libp11)
  pkg_check_modules(P11KIT REQUIRED IMPORTED_TARGET GLOBAL p11-kit-1)
endif()
# The Windows build has no Qt yet: its gui folder builds only the headless agent.
if("gui" IN_LIST QUILLOR_PARTS AND NOT WIN32)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
endif()
if(QUILLOR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(WIN32)
  quillor_windows_static_links()
endif()
