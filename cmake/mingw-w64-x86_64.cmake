# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the posix thread
# model, so std::thread and std::mutex come from winpthreads).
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
