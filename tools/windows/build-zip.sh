#!/usr/bin/env bash
# Builds the Windows executable and writes the ZIP that a shop unpacks,
# build-wine/vulo-deviceagent-<version>-windows-x64.zip, then checks its
# layout (tools/windows/check-zip.py). Needs what tools/install-deps.sh
# installs; the third-party libraries come from tools/windows/build-deps.sh
# (cached, so a second run takes seconds), or from the prefix that
# VULO_WINDOWS_DEPS names. Configures build-wine/ as the Wine runner does, so
# the two share one build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
deps="${VULO_WINDOWS_DEPS:-}"
if [ -z "$deps" ]; then
  deps="$(bash tools/windows/build-deps.sh | tail -n 1)"
fi
VULO_WINDOWS_DEPS="$deps" cmake --preset windows >/dev/null
cmake --build build-wine -j "${VULO_JOBS:-$(nproc)}" --target package-zip
version="$(sed -n 's/^project([a-z_]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
python3 tools/windows/check-zip.py "build-wine/vulo-deviceagent-$version-windows-x64.zip"
