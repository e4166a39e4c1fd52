# Project-wide compile settings and small helpers shared by every target.

add_library(kestrow_options INTERFACE)
target_include_directories(kestrow_options INTERFACE ${CMAKE_SOURCE_DIR})
# A format string that is not a literal is an error in every build, so a debug build catches what
# the release build would refuse.
target_compile_options(kestrow_options INTERFACE -Wall -Wextra -Wformat -Werror=format-security)
target_link_libraries(kestrow_options INTERFACE Threads::Threads)

# Every executable is position-independent (ASLR for the program's own code).
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# The distribution's hardening (dpkg-buildflags with hardening=+all) in the optimised builds, and
# so in the package: checked buffer and string calls, stack canaries, and relocations made
# read-only once resolved at start. _FORTIFY_SOURCE needs optimisation, so Debug builds go
# without; so do the sanitizer and fuzzer builds, whose run-time intercepts the plain library
# calls to check them and would miss the fortified ones.
if(NOT KESTROW_SANITIZE AND NOT KESTROW_FUZZERS)
  set(kestrow_optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  target_compile_options(kestrow_options INTERFACE
    "$<${kestrow_optimised}:-D_FORTIFY_SOURCE=2;-fstack-protector-strong>")
  target_link_options(kestrow_options INTERFACE "$<${kestrow_optimised}:LINKER:-z,relro,-z,now>")
endif()

if(KESTROW_SANITIZE)
  target_compile_options(kestrow_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kestrow_options INTERFACE -fsanitize=address,undefined)
  # Executables export nothing of their own. WebKit calls the shared-pointer code of the C++
  # library; exported, our instrumented copy of it would stand in for WebKit's own and check
  # WebKit's objects, which carry no type information, stopping the program with a false
  # "invalid vptr" report whenever WebKit drops an idle script context.
  target_link_options(kestrow_options INTERFACE
    LINKER:--version-script=${CMAKE_SOURCE_DIR}/cmake/sanitizer-exports.map)
endif()

if(KESTROW_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KESTROW_FUZZERS needs clang (use the 'fuzz' preset)")
  endif()
  # Workaround: libstdc++ 12 hides <expected> unless __cpp_concepts >= 202002L. Clang 16
  # implements what that guard waits for (conditionally trivial special members) but still
  # reports 201907L. Remove once the fuzz build uses clang 19 or later.
  target_compile_options(kestrow_options INTERFACE
    -Wno-macro-redefined -D__cpp_concepts=202002L
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  # Workaround: Asio 1.22 enables co_await on clang only for the Coroutines TS
  # (<experimental/coroutine>), which clang 16 with libstdc++ no longer offers, so
  # asio::awaitable is missing. Clang 16 has standard coroutines. Remove once the packaged
  # asio/detail/config.hpp sets ASIO_HAS_CO_AWAIT for clang with __cpp_impl_coroutine.
  target_compile_definitions(kestrow_options INTERFACE ASIO_HAS_CO_AWAIT=1)
  target_link_options(kestrow_options INTERFACE -fsanitize=address,undefined)
endif()

# kestrow_library(<name> <folder> [DEPS ...]): a static library of every .cpp in <folder>.
function(kestrow_library name folder)
  cmake_parse_arguments(arg "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC kestrow_options ${arg_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE kestrow_options ${arg_DEPS})
  endif()
endfunction()

# kestrow_test_dir(<name> <folder> [LABELS ...] [DEPS ...]): one GoogleTest executable of every
# *_test.cpp in <folder>, its cases registered with CTest one by one.
function(kestrow_test_dir name folder)
  cmake_parse_arguments(arg "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE kestrow_options GTest::gtest GTest::gmock GTest::gtest_main
                        ${arg_DEPS})
  target_compile_definitions(${name} PRIVATE
    KESTROW_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KESTROW_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(labels unit)
  if(arg_LABELS)
    set(labels ${arg_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}")
endfunction()
