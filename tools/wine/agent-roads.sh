#!/usr/bin/env bash
# Runs the whole Windows agent of the ZIP under Wine and drives it from
# Linux over HTTP through every road (tools/wine/agent_roads.py), then a
# short benchmark against the Linux build. Called by tools/test.d/wine.sh
# after its test programs, inside its world: the Wine prefix, the CUPS
# capture queues and the joined serial ports come from its environment
# (WINEPREFIX, CUPS_SERVER, VULO_WINE_CAPTURE_DIR, VULO_WINE_QUEUES,
# VULO_WINE_COM_LINKS), and it runs in the runner's network namespace.
#
#   bash tools/wine/agent-roads.sh <work folder>
#
# First tools/wine/zip-typst.sh checks the ZIP and its compile host and
# leaves the prefix set to Windows 10 with the test prefix's
# bcryptprimitives.dll, which the agent's Typst road needs. The Linux build
# to compare with is build/agent/src/entry/vulo-deviceagent, or the one
# VULO_LINUX_AGENT names; the relay road's agent, which carries the tests'
# own root certificate, is build-wine's vulo-deviceagent-test-root.exe.
# VULO_ROADS_BENCH sets how many receipts the benchmark prints on each
# build (default 20; 0 leaves it out).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/tools/lib/own-netns.sh"
vulo_own_netns "${BASH_SOURCE[0]}" "$@"
work="${1:?usage: agent-roads.sh <work folder>}"
version="$(sed -n 's/^project([a-z_]* VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
zip="$root/build-wine/vulo-deviceagent-$version-windows-x64.zip"
for name in WINEPREFIX CUPS_SERVER VULO_WINE_CAPTURE_DIR VULO_WINE_QUEUES; do
  if [ -z "${!name:-}" ]; then
    echo "agent-roads: $name is not set: run by tools/test.d/wine.sh" >&2
    exit 1
  fi
done
if [ ! -f "$zip" ]; then
  echo "agent-roads: $zip is missing (cmake --build build-wine --target package-zip writes it)" >&2
  exit 1
fi

echo "-- the ZIP's compile host (tools/wine/zip-typst.sh)"
bash "$root/tools/wine/zip-typst.sh" "$zip"

echo "-- the whole agent under Wine"
roads="$work/roads"
rm -rf "$roads"
mkdir -p "$roads"
python3 "$root/tools/wine/agent_roads.py" --zip "$zip" --work "$roads" \
  --linux-agent "${VULO_LINUX_AGENT:-$root/build/agent/src/entry/vulo-deviceagent}" \
  --test-root-agent "$root/build-wine/agent/src/entry/vulo-deviceagent-test-root.exe" \
  --test-root "$root/build-wine/agent/src/relay/test-root" \
  --bench "${VULO_ROADS_BENCH:-20}"
