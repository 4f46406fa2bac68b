#!/usr/bin/env bash
# Installs everything the agent and its tests need on a fresh Debian machine.
# Run as root. Safe to run again: packages already present are skipped quickly.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libspdlog-dev libfmt-dev rapidjson-dev libidn2-dev
  libmupdf-dev libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev libharfbuzz-dev
  libspng-dev libturbojpeg0-dev zlib1g-dev
  libqrencode-dev
  # The Typst compile hosts' fixed clock and their memory allocator.
  libfaketime libmimalloc2.0
  # The relay's HTTP client, the root certificates built into it, and the
  # tests' own certificate authorities.
  libcurl4-openssl-dev ca-certificates openssl
  g++-mingw-w64-x86-64-posix
  # The agent's Windows libraries, cross-built from Debian's source packages
  # (tools/windows/): apt's keyring and dpkg-source, the libraries' build
  # systems, afdko's tx and the URW fonts for MuPDF's built-in Base14 fonts,
  # and Debian's MinGW zlib.
  debian-archive-keyring dpkg-dev patch xz-utils bzip2 python3
  meson nasm autoconf automake libtool
  afdko-bin fonts-urw-base35 libz-mingw-w64-dev
  # The Windows bindings' tests under Wine (tools/test.d/wine.sh): Wine, whose
  # spooler prints to CUPS, a CUPS daemon of the runner's own, GoogleTest's
  # sources for the cross build, and socat for the joined serial ports.
  wine wine64 cups-daemon cups-client googletest socat
  # The mDNS responder, and the DNS-SD browser of its network test.
  libavahi-core-dev python3-zeroconf
  # The fuzz targets: clang with its libFuzzer and sanitizer runtimes, and the
  # symbolizer that puts file and line into their reports.
  clang libclang-rt-14-dev llvm
  # The API's browser test, and the HTTP load benchmark with its network namespace.
  chromium wrk iproute2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: these packages are missing and need root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Debian source packages of the agent's Windows libraries, into a cache
# outside the checkout (downloads only what the cache lacks).
bash "$here/tools/windows/fetch-deps.sh"

# Node.js runs the URL conformance check (and later tools); the machine image
# usually has it, Debian's package is the fallback.
if ! command -v node >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: node is missing and needs root" >&2
    exit 1
  fi
  apt-get install -y -qq --no-install-recommends nodejs npm
fi
# The Windows host's packages are chosen with npm's --os and --cpu, which
# npm before 10.1 ignores (it would leave node.exe out); the browser test's
# driver needs Node.js 20.
node_major="$(node -p 'process.versions.node.split(".")[0]')"
npm_version="$(npm --version 2>/dev/null || echo 0.0)"
IFS=. read -r npm_major npm_minor _ <<<"$npm_version"
if [ "$node_major" -lt 20 ] || [ "$npm_major" -lt 10 ] || { [ "$npm_major" -eq 10 ] && [ "$npm_minor" -lt 1 ]; }; then
  echo "install-deps: Node.js 20 or later and npm 10.1 or later are needed (found node $(node --version), npm $npm_version)" >&2
  exit 1
fi

# npm packages the build needs, pinned by the committed lock file.
if [ -f "$here/package-lock.json" ]; then
  if [ ! -d "$here/node_modules" ] || [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

# The Windows ZIP's typst-host folder: node.exe and the Typst engine for
# Windows, pinned by their own lock. npm installs only the platform's own
# binaries, so the platform is named.
windows_runtime="$here/tools/windows/runtime"
if [ ! -d "$windows_runtime/node_modules" ] ||
  [ "$windows_runtime/package-lock.json" -nt "$windows_runtime/node_modules/.package-lock.json" ]; then
  (cd "$windows_runtime" && npm ci --os=win32 --cpu=x64 --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
