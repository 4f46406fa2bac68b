# Project-wide compiler settings and helpers for modules, tests and benchmarks.

set(VULO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
if(VULO_WERROR)
  list(APPEND VULO_WARNINGS -Werror)
endif()

if(VULO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz build: every library gets the fuzzer's coverage feedback and both
# sanitizers; only the targets in fuzz/ link libFuzzer itself. The ignore list
# names third-party headers only. Clang 14 cannot assemble the function-type
# check's prologue data for coroutine functions, so that one check is off.
if(VULO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VULO_FUZZ needs clang (-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/ubsan_ignorelist.txt)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/VuloWindows.cmake)
else()
  find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url)
endif()

# vulo_pkg_config(<prefix> <module>)
# The imported target PkgConfig::<prefix> for the pkg-config module
# <module>, visible everywhere (a second call for the same prefix finds it).
# On Windows the libraries are static archives, so the target carries the
# module's static flags: its own dependencies and defines, which pkg-config
# gives only in the private fields.
function(vulo_pkg_config prefix module)
  if(TARGET PkgConfig::${prefix})
    return()
  endif()
  find_package(PkgConfig REQUIRED)
  if(NOT WIN32)
    pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET GLOBAL ${module})
    return()
  endif()
  pkg_check_modules(${prefix} REQUIRED ${module})
  add_library(PkgConfig::${prefix} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${prefix} PROPERTIES
                        INTERFACE_INCLUDE_DIRECTORIES "${${prefix}_STATIC_INCLUDE_DIRS}"
                        INTERFACE_COMPILE_OPTIONS "${${prefix}_STATIC_CFLAGS_OTHER}"
                        INTERFACE_LINK_LIBRARIES "${${prefix}_STATIC_LDFLAGS}")
endfunction()

# vulo_awaiting_coroutines(<source>...)
# GCC inlines the frame deallocation of awaited coroutines into the coroutines
# that await them and then mistakes the frame's own operator delete for a
# mismatch with the global operator new. The warning is off for the listed
# sources of the calling directory only, the handlers that await others.
function(vulo_awaiting_coroutines)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-mismatched-new-delete)
  endif()
endfunction()

# vulo_module(<target> SOURCES ... [DEPS ...])
# A static library for one module; its headers are included as "<module>/<file>.h"
# relative to the source root passed in INCLUDE_ROOT (default: agent/src).
function(vulo_module target)
  cmake_parse_arguments(M "" "INCLUDE_ROOT" "SOURCES;DEPS" ${ARGN})
  if(NOT M_INCLUDE_ROOT)
    set(M_INCLUDE_ROOT ${PROJECT_SOURCE_DIR}/agent/src)
  endif()
  add_library(${target} STATIC ${M_SOURCES})
  target_include_directories(${target} PUBLIC ${M_INCLUDE_ROOT})
  target_compile_options(${target} PRIVATE ${VULO_WARNINGS})
  target_link_libraries(${target} PUBLIC ${M_DEPS})
endfunction()

# vulo_test(<target> SOURCES ... [DEPS ...] [WINDOWS])
# A GoogleTest executable whose cases CTest discovers one by one. On Windows
# only the tests marked WINDOWS are built, as programs for the Wine runner
# (see vulo_windows_test); the others stay Linux tests.
function(vulo_test target)
  if(NOT VULO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "WINDOWS" "" "SOURCES;DEPS" ${ARGN})
  if(WIN32)
    if(T_WINDOWS)
      vulo_windows_test(${target} SOURCES ${T_SOURCES} DEPS ${T_DEPS})
    endif()
    return()
  endif()
  add_executable(${target} ${T_SOURCES})
  target_compile_options(${target} PRIVATE ${VULO_WARNINGS})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                       DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "VULO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# vulo_windows_test(<target> SOURCES ... [DEPS ...] [CONSOLE])
# On Windows only: a GoogleTest program in <build>/bin (beside the helper
# programs the tests start), listed in <build>/wine_tests.txt as
# "<target> <exe path>" for tools/test.d/wine.sh, with " console" appended
# for a program that needs a real console (the runner gives it a terminal).
# The tests include "testing/wine_support.h" for what Wine does not do as
# Windows does and for the runner's world.
function(vulo_windows_test target)
  if(NOT WIN32 OR NOT VULO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "CONSOLE" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_compile_options(${target} PRIVATE ${VULO_WARNINGS})
  target_link_libraries(${target} PRIVATE ${T_DEPS} vulo_wine_support GTest::gmock GTest::gtest_main)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  set(line "${target} $<TARGET_FILE:${target}>")
  if(T_CONSOLE)
    string(APPEND line " console")
  endif()
  set_property(GLOBAL APPEND PROPERTY VULO_WINE_TESTS "${line}")
endfunction()

# vulo_benchmark(<target> SOURCES ... [DEPS ...])
# A Google Benchmark executable; tools/test.sh runs every one of them briefly.
function(vulo_benchmark target)
  if(NOT VULO_BUILD_BENCHMARKS OR WIN32)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${B_SOURCES})
  target_compile_options(${target} PRIVATE ${VULO_WARNINGS})
  target_link_libraries(${target} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY VULO_BENCHMARKS ${target})
endfunction()

# Every subdirectory of <dir> that has a CMakeLists.txt becomes part of the build,
# so a module brings its own build rules and nothing else needs editing.
# VULO_SKIP_MODULES (a list of directory names) leaves some out of a local build.
function(vulo_add_modules dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(child IN_LIST VULO_SKIP_MODULES)
      continue()
    endif()
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()
