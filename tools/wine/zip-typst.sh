#!/usr/bin/env bash
# Runs the Typst compile host of the Windows ZIP under Wine, as the agent
# would start it: the ZIP's own node.exe on the ZIP's compile-host.js, with
# the ZIP's fonts, unpacked into a folder whose name has a blank and a
# non-ASCII letter, and drives it through its frame protocol
# (tools/wine/typst-host-check.py). The host runs on Windows pipes made by a
# Windows parent (tools/wine/pipe-relay.c), as the agent's are: Node cannot
# open the host's pipes that Wine hands a program as its standard handles.
# The ZIP's layout is checked first (tools/windows/check-zip.py).
#
#   bash tools/wine/zip-typst.sh [<zip>]
#
# The ZIP defaults to the one in build-wine/. The Wine prefix is $WINEPREFIX
# when that exists (the Wine runner's), else a fresh one that goes away on
# exit. Either way it is set to Windows 10 and gets the test prefix's
# bcryptprimitives.dll (tools/wine/bcryptprimitives.c), which Wine 8 lacks
# and the engine needs; both stay, so that an agent started later in the
# runner's prefix compiles Typst too. That DLL is never part of the ZIP.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
version="$(sed -n 's/^project([a-z_]* VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
zip="${1:-$root/build-wine/vulo-deviceagent-$version-windows-x64.zip}"
export LANG=C.UTF-8
unset LC_ALL LANGUAGE

missing=()
for tool in wine wineserver x86_64-w64-mingw32-gcc-posix python3; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "zip-typst: missing tools: ${missing[*]} (tools/install-deps.sh installs them)" >&2
  exit 1
fi
if [ ! -f "$zip" ]; then
  echo "zip-typst: $zip is missing (cmake --build build-wine --target package-zip writes it)" >&2
  exit 1
fi

python3 "$root/tools/windows/check-zip.py" "$zip"

work="$(mktemp -d /tmp/vulo-zip-typst.XXXXXX)"
own_prefix=false
cleanup() {
  local status=$?
  set +e
  if $own_prefix; then wineserver -k >/dev/null 2>&1; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ -z "${WINEPREFIX:-}" ] || [ ! -d "$WINEPREFIX" ]; then
  export WINEPREFIX="$work/prefix"
  own_prefix=true
  if ! wine wineboot --init >"$work/wineboot.log" 2>&1; then
    echo "zip-typst: could not make the Wine prefix" >&2
    cat "$work/wineboot.log" >&2
    exit 1
  fi
fi
wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null 2>&1
x86_64-w64-mingw32-gcc-posix -shared -O2 -Wall -Wextra -Werror -s -o "$work/bcryptprimitives.dll" \
  "$root/tools/wine/bcryptprimitives.c" -ladvapi32
cp "$work/bcryptprimitives.dll" "$WINEPREFIX/drive_c/windows/system32/bcryptprimitives.dll"
x86_64-w64-mingw32-gcc-posix -municode -O2 -Wall -Wextra -Werror -s -o "$work/pipe-relay.exe" \
  "$root/tools/wine/pipe-relay.c"

folder="$work/Kasse Jörg"
mkdir -p "$folder"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$folder"

# Wine's Z: drive is the host's root. The project root is a folder that
# does not exist: the host keeps every file of a document in memory.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
host="$folder/typst-host"
echo "-- $(wine --version), Windows $(wine cmd /c ver 2>/dev/null | tr -d '\r' | sed -n 's/.*Windows \([0-9.]*\).*/\1/p')"
python3 "$root/tools/wine/typst-host-check.py" -- wine "$work/pipe-relay.exe" "$(windows_path "$host/node.exe")" \
  "$(windows_path "$host/compile-host.js")" "$(windows_path "$folder/fonts")" 1700000000 \
  "$(windows_path "$work/no-project")"
