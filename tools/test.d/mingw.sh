#!/usr/bin/env bash
# Compiles the Windows bindings of the file system, the random source, the
# spooler transport, the serial scale reader and the Typst compile-host launcher, with the code around them, using
# the MinGW-w64 cross compiler, so the Windows-only files never go uncompiled.
# The entry comes along too: wmain, the UTF-16 arguments and environment, the
# start-up report, the console's Ctrl+C and the service installer's launch
# of PowerShell.
# Objects only: nothing is linked.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cxx="${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "mingw: $cxx is missing (Debian package g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Boost is header-only for what these files use; take the host's headers and
# nothing else from /usr/include.
mkdir -p "$work/include"
ln -s /usr/include/boost "$work/include/boost"

sources=(
  agent/src/base/os_error.cpp
  agent/src/base/text.cpp
  agent/src/base/file_system-win32.cpp
  agent/src/base/utf16.cpp
  agent/src/ids/random-win32.cpp
  agent/src/scale/serial_port.cpp
  agent/src/scale/serial_reader.cpp
  agent/src/scale/serial_port-win32.cpp
  agent/src/transport/wide_text.cpp
  agent/src/transport/windows_spooler.cpp
  agent/src/transport/spooler-win32.cpp
  inkloom/src/typst/host_process-win32.cpp
  inkloom/src/typst/runtime-win32.cpp
  inkloom/src/typst/compiler.cpp
  agent/src/runtime/runtime.cpp
  agent/src/runtime/ctrl_c-win32.cpp
  agent/src/entry/command_line.cpp
  agent/src/entry/startup_error.cpp
  agent/src/entry/installer_process.cpp
  agent/src/entry/installer_process-win32.cpp
  agent/src/entry/service_installer.cpp
  agent/src/entry/system-win32.cpp
  agent/src/entry/run_agent.cpp
  agent/src/entry/main.cpp
)
for src in "${sources[@]}"; do
  echo "-- $src"
  "$cxx" -std=c++20 -c -o "$work/$(basename "$src").o" \
    -Wall -Wextra -Wpedantic -Wshadow -Wold-style-cast -Werror \
    -DUNICODE -D_UNICODE -DBOOST_ALL_NO_LIB \
    -I"$root/agent/src" -I"$root/inkloom/src" -isystem "$work/include" \
    "$root/$src"
done
echo "mingw: ${#sources[@]} files compiled"
