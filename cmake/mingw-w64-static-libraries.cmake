# Loaded by mingw-w64-x86_64.cmake for a build against the Windows
# dependency prefix, after CMake's platform files: find_library takes static
# archives only (MinGW's system import libraries are .a too).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
