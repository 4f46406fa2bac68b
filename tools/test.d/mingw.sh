#!/usr/bin/env bash
# Compiles the Windows bindings of the file system, the random source, the
# spooler transport, the serial scale reader, the mDNS responder and the Typst compile-host launcher, with the code around them, using
# the MinGW-w64 cross compiler, so the Windows-only files never go uncompiled.
# The entry comes along too: wmain, the UTF-16 arguments and environment, the
# start-up report, the console's Ctrl+C and the service installer's launch
# of PowerShell; and the relay with its libcurl client, against curl's own
# headers, which are the same for every platform.
# Objects only: nothing is linked (Debian has no MinGW build of libcurl).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cxx="${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "mingw: $cxx is missing (Debian package g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Boost, RapidJSON, spdlog and fmt are header-only for what these files use,
# and curl's headers serve every platform; take the host's copies of those and
# nothing else from /usr/include.
mkdir -p "$work/include"
for dir in /usr/include/boost /usr/include/rapidjson /usr/include/spdlog /usr/include/fmt \
  "/usr/include/$(gcc -print-multiarch)/curl"; do
  ln -s "$dir" "$work/include/$(basename "$dir")"
done

sources=(
  agent/src/base/os_error.cpp
  agent/src/base/text.cpp
  agent/src/base/file_system-win32.cpp
  agent/src/base/utf16.cpp
  agent/src/ids/random-win32.cpp
  agent/src/mdns/mdns.cpp
  agent/src/mdns/service_record.cpp
  agent/src/mdns/responder-win32.cpp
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
  agent/src/relay/relay_protocol.cpp
  agent/src/relay/journal.cpp
  agent/src/relay/http_client.cpp
  agent/src/relay/relay_cycle.cpp
  agent/src/relay/relay_worker.cpp
)
compile() {
  local src="$1" log
  log="$work/$(basename "$src").log"
  if "$cxx" -std=c++20 -c -o "$work/$(basename "$src").o" \
    -Wall -Wextra -Wpedantic -Wshadow -Wold-style-cast -Werror \
    -DUNICODE -D_UNICODE -DBOOST_ALL_NO_LIB -DCURL_STATICLIB \
    -I"$root/agent/src" -I"$root/inkloom/src" -isystem "$work/include" \
    "$root/$src" >"$log" 2>&1; then
    echo "-- $src"
  else
    echo "-- $src FAILED:"
    cat "$log"
    return 1
  fi
}
export -f compile
export cxx root work
# Every file is compiled, and every failure shown, before the verdict.
if ! printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} bash -c 'compile "$1"' _ {}; then
  echo "mingw: some files did not compile" >&2
  exit 1
fi
echo "mingw: ${#sources[@]} files compiled"
