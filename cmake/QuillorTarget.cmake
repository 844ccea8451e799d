# Warning flags and sanitizers for our own targets only (never for third-party code).
function(quillor_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wno-missing-field-initializers)
  if(QUILLOR_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${QUILLOR_SANITIZE} -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${QUILLOR_SANITIZE})
    if(QUILLOR_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC warns once per handler type that ThreadSanitizer cannot model the fences Asio's headers
      # put around handlers; the hand-over itself goes through the scheduler's mutex, which it sees.
      target_compile_options(${target} PRIVATE -Wno-tsan)
    endif()
    if(QUILLOR_SANITIZE MATCHES "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # AddressSanitizer's instrumentation defeats GCC's flow analysis: it reports Beast's parser
      # reading its own content length (a boost::optional) as maybe uninitialised. The normal build
      # keeps the warning.
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
endfunction()

# quillor_library(name SOURCES... [LINKS ...]) : a static library for one subsystem folder.
function(quillor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;PUBLIC_INCLUDE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(quillor::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  quillor_target_options(${name})
endfunction()

# quillor_test(name SOURCES... LINKS ...) : one GoogleTest executable registered with CTest.
function(quillor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  quillor_target_options(${name})
  include(GoogleTest)
  # One variable only: discovered tests take a single ENVIRONMENT value, a list would be split into
  # property names. Tests find the source tree through a compile definition instead.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
