#!/usr/bin/env bash
# Checks the Windows dependency prefix: builds tools/windows/check/ once for
# Linux against Debian's libraries and once for Windows against the prefix
# (building the prefix first if needed; the sources must have been fetched),
# runs the Windows program under Wine in a throwaway prefix, and compares the
# two outputs: the same MuPDF render, PNG and JPEG decodes, QR code and IDNA
# result; curl must report Schannel, speak HTTP and HTTPS only, resolve
# names on a thread of its own and reach a host through a proxy (one on
# loopback, of the script's own). Prints the Windows output.
set -euo pipefail
windows_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$windows_dir/../.." && pwd)"
check_dir="$windows_dir/check"

for tool in cmake ninja wine wineserver c++; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "windows check: $tool is missing (run tools/install-deps.sh)" >&2
    exit 1
  }
done

prefix="$(bash "$windows_dir/build-deps.sh" | tail -n 1)"

work="$(mktemp -d)"
export WINEPREFIX="$work/wine" WINEDEBUG=-all
proxy_pid=
cleanup() {
  if [ -n "$proxy_pid" ]; then kill "$proxy_pid" 2>/dev/null || true; fi
  if [ -d "$WINEPREFIX" ]; then wineserver -k >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

configure_and_build() {
  local dir="$1"; shift
  cmake -S "$check_dir" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >"$dir.log" 2>&1 &&
    cmake --build "$dir" >>"$dir.log" 2>&1 || {
    cat "$dir.log" >&2
    return 1
  }
}
configure_and_build "$work/linux"
configure_and_build "$work/windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DVULO_WINDOWS_DEPS="$prefix"

# A forward proxy on loopback for the two programs' one request each: it
# answers what it was asked, so a request that went through it shows.
timeout 120 python3 -c '
import http.server, sys
class Proxy(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("proxied " + self.path).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Proxy)
print(server.server_address[1], flush=True)
for _ in range(2):
    server.handle_request()
' >"$work/proxy.port" &
proxy_pid=$!
for _ in $(seq 50); do [ -s "$work/proxy.port" ] && break; sleep 0.1; done
proxy="http://127.0.0.1:$(cat "$work/proxy.port")"

inputs=("$check_dir/sample.pdf" "$check_dir/sample.png" "$check_dir/sample.jpg")
"$work/linux/deps_check" "${inputs[@]}" "$proxy" >"$work/linux.txt"
# Wine sees the host's files through its Z: drive.
wine "$work/windows/deps_check.exe" "${inputs[@]/#/Z:}" "$proxy" 2>"$work/wine.log" | tr -d '\r' >"$work/windows.txt" || {
  echo "windows check: the Windows program failed under Wine:" >&2
  cat "$work/windows.txt" "$work/wine.log" >&2
  exit 1
}
cat "$work/windows.txt"

failed=0
wait "$proxy_pid" || true
proxy_pid=
# Linux's libcurl has other protocols and TLS; everything else must match.
differ='^curl(:| protocols:| features:)'
if ! diff <(grep -Ev "$differ" "$work/linux.txt") <(grep -Ev "$differ" "$work/windows.txt") >&2; then
  echo "windows check: the Windows libraries give other results than Linux's (< Linux, > Windows)" >&2
  failed=1
fi
# expect <extended regex for a whole line of the Windows output> <fault>
expect() {
  grep -qxE "$1" "$work/windows.txt" || {
    echo "windows check: $2" >&2
    failed=1
  }
}
expect 'idn2: xn--bcher-kva\.example' "idn2 did not convert the name to xn--bcher-kva.example"
expect 'curl: libcurl/.* Schannel( .*)?' "libcurl does not report Schannel"
expect 'curl protocols: http https' "libcurl should speak HTTP and HTTPS only"
# A resolver of its own thread, so that a slow name lookup keeps to the
# transfer's timeout.
expect 'curl features: (.* )?AsynchDNS( .*)?' "libcurl resolves names blocking"
expect 'curl through proxy: HTTP 200, proxied http://vulo-check\.invalid/hello' "libcurl did not go through the proxy"
imports="$(x86_64-w64-mingw32-objdump -p "$work/windows/deps_check.exe" | awk '/DLL Name:/ { print $3 }' | sort)"
echo "Windows program: $(stat -c %s "$work/windows/deps_check.exe") bytes, imports" $imports
# Only Windows' own DLLs: no MinGW runtime (libwinpthread, libstdc++,
# libgcc) and no zlib1.dll may be needed beside the program.
if grep -qiE '^(lib|zlib)' <<<"$imports"; then
  echo "windows check: the program needs a DLL that Windows does not have" >&2
  failed=1
fi
if ((failed)); then exit 1; fi
echo "windows check: passed"
