# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the posix thread
# model, so std::thread and std::mutex come from winpthreads).
#
# The Windows build is the same project as the Linux one, from the top
# directory, through the "windows" preset (tools/test.d/wine.sh runs these
# lines):
#
#   export VULO_WINDOWS_DEPS="$(bash tools/windows/build-deps.sh | tail -n 1)"
#   cmake --preset windows
#   cmake --build build-wine -j6                           # everything
#   cmake --build build-wine -j6 --target vulo-deviceagent # the agent alone
#
# It makes build-wine/agent/src/entry/vulo-deviceagent.exe (with fonts/ and
# typst-host/ beside it) and the Windows test programs in build-wine/bin/,
# listed in build-wine/wine_tests.txt for the Wine runner. Add
# -DVULO_BUILD_TESTS=OFF for the agent without the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VULO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VULO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VULO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VULO_MINGW_TRIPLE}-windres)

# Libraries, headers and packages come from the MinGW sysroot only, never
# from the host's /usr; programs (the host's tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VULO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -DVULO_WINDOWS_DEPS=<prefix>: the third-party libraries that
# tools/windows/build-deps.sh cross-built (its last output line is the
# prefix). Their headers, archives, pkg-config modules and CMake packages
# are found there before the sysroot's, through the prefix's pkg-config,
# which gives static link lines.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VULO_WINDOWS_DEPS)
if(VULO_WINDOWS_DEPS)
  set(CMAKE_FIND_ROOT_PATH ${VULO_WINDOWS_DEPS} /usr/${VULO_MINGW_TRIPLE})
  set(PKG_CONFIG_EXECUTABLE ${VULO_WINDOWS_DEPS}/bin/${VULO_MINGW_TRIPLE}-pkg-config
      CACHE FILEPATH "pkg-config of the Windows dependency prefix" FORCE)
  # The program links statically, so a library found by name must be the
  # archive, never a DLL's import library (libz.dll.a beside libz.a). The
  # suffixes are set by the platform files after this file, hence the
  # override file.
  set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static-libraries.cmake)
endif()
