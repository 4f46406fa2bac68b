# What the Windows build (cmake/mingw-w64-x86_64.cmake) puts in place of the
# host's libraries that the Linux build finds as packages. Included by
# VuloBuild.cmake on WIN32 only.
#
#   Boost::headers  the host's Boost headers (asio, beast, system, ...)
#   Boost::json     Boost.JSON compiled from its own sources, one unit
#   Boost::url      Boost.URL likewise
#   fmt::fmt, spdlog::spdlog  header-only
#   GTest::gtest, GTest::gmock, GTest::gtest_main  GoogleTest compiled from
#                   Debian's sources (/usr/src/googletest) with the cross
#                   compiler
#
# The host's headers are reached through a folder of links holding only
# these libraries, so glibc's headers in /usr/include stay out of sight of
# the cross compiler.
if(NOT MINGW)
  message(FATAL_ERROR "The Windows build is made with MinGW-w64: -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake")
endif()

# The C and C++ runtimes and winpthreads go into every program, so none
# needs a DLL of ours. Only the system libraries a target names: linking
# user32 into a program that needs none makes Wine start a desktop process
# for it.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")
set(CMAKE_C_STANDARD_LIBRARIES "-lkernel32")
set(CMAKE_CXX_STANDARD_LIBRARIES "-lkernel32")
add_compile_definitions(UNICODE _UNICODE BOOST_ALL_NO_LIB)
# Asio picks its internal thread class by whether a C++ standard header that
# brings winpthreads' <pthread.h> came before its own: POSIX threads then,
# Win32 threads otherwise. Units that differ break the one-definition rule:
# a completion port's timer thread started as one kind was joined as the
# other, on a pthread_t taken for a handle (it waited for ever, and closed
# a handle it did not own). Every unit uses winpthreads, as std::thread does.
add_compile_definitions(BOOST_ASIO_HAS_PTHREADS)

set(VULO_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${VULO_HOST_HEADERS})
foreach(dir boost fmt spdlog rapidjson)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (tools/install-deps.sh installs it)")
  endif()
  if(NOT EXISTS ${VULO_HOST_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${VULO_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(vulo_host_headers INTERFACE)
target_include_directories(vulo_host_headers SYSTEM INTERFACE ${VULO_HOST_HEADERS})
add_library(Boost::headers ALIAS vulo_host_headers)

add_library(vulo_host_fmt INTERFACE)
target_link_libraries(vulo_host_fmt INTERFACE vulo_host_headers)
target_compile_definitions(vulo_host_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS vulo_host_fmt)
add_library(vulo_host_spdlog INTERFACE)
target_link_libraries(vulo_host_spdlog INTERFACE vulo_host_fmt)
target_compile_definitions(vulo_host_spdlog INTERFACE SPDLOG_HEADER_ONLY)
add_library(spdlog::spdlog ALIAS vulo_host_spdlog)

# Boost.JSON and Boost.URL as their header-only use asks: the library's
# sources in exactly one translation unit each.
foreach(lib json url)
  set(unit ${CMAKE_BINARY_DIR}/boost_${lib}.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT "#include <boost/${lib}/src.hpp>\n")
  add_library(vulo_boost_${lib} STATIC EXCLUDE_FROM_ALL ${unit})
  target_link_libraries(vulo_boost_${lib} PUBLIC vulo_host_headers)
  add_library(Boost::${lib} ALIAS vulo_boost_${lib})
endforeach()

if(VULO_BUILD_TESTS)
  set(VULO_GTEST_SRC /usr/src/googletest)
  if(NOT EXISTS ${VULO_GTEST_SRC}/googletest/src/gtest-all.cc)
    message(FATAL_ERROR "${VULO_GTEST_SRC} is missing (Debian package googletest)")
  endif()
  add_library(vulo_gtest STATIC EXCLUDE_FROM_ALL ${VULO_GTEST_SRC}/googletest/src/gtest-all.cc)
  target_include_directories(vulo_gtest SYSTEM PUBLIC ${VULO_GTEST_SRC}/googletest/include)
  target_include_directories(vulo_gtest PRIVATE ${VULO_GTEST_SRC}/googletest)
  add_library(vulo_gmock STATIC EXCLUDE_FROM_ALL ${VULO_GTEST_SRC}/googlemock/src/gmock-all.cc)
  target_include_directories(vulo_gmock SYSTEM PUBLIC ${VULO_GTEST_SRC}/googlemock/include)
  target_include_directories(vulo_gmock PRIVATE ${VULO_GTEST_SRC}/googlemock)
  target_link_libraries(vulo_gmock PUBLIC vulo_gtest)
  add_library(vulo_gtest_main STATIC EXCLUDE_FROM_ALL ${VULO_GTEST_SRC}/googletest/src/gtest_main.cc)
  target_link_libraries(vulo_gtest_main PUBLIC vulo_gtest)
  add_library(GTest::gtest ALIAS vulo_gtest)
  add_library(GTest::gmock ALIAS vulo_gmock)
  add_library(GTest::gtest_main ALIAS vulo_gtest_main)
endif()
