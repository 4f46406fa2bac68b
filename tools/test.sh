#!/usr/bin/env bash
# Builds and runs every test twice (a normal optimised build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build), then runs each
# benchmark briefly and a short HTTP load on the built agent. Expects
# tools/install-deps.sh to have run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Nothing below needs the network (tools/install-deps.sh fetched everything).
source "$root/tools/lib/own-netns.sh"
vulo_own_netns "${BASH_SOURCE[0]}" "$@"
jobs="$(nproc)"

# The Windows libraries (tools/windows/build-deps.sh) build while the Linux
# tests run, at a lower priority; tools/test.d/wine.sh takes their prefix.
# A prefix already built returns at once.
deps_out="$(mktemp)"
deps_err="$(mktemp)"
trap 'rm -f "$deps_out" "$deps_err"' EXIT
nice -n 10 bash "$root/tools/windows/build-deps.sh" >"$deps_out" 2>"$deps_err" &
deps_pid=$!

# The builds and their test settings are CMakePresets.json's.
build_and_test() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
}

# Before any build: every include runs down the module layers.
echo "== include check"
python3 "$root/tools/check-includes.py"

cd "$root"
echo "== normal build"
build_and_test default

echo "== sanitizer build"
build_and_test asan

echo "== benchmarks"
while IFS= read -r bench; do
  [ -n "$bench" ] || continue
  echo "-- $(basename "$bench")"
  "$bench" --benchmark_min_time=0.05
done < "$root/build/benchmarks.txt"
echo "-- http_load.sh"
bash "$root/tools/bench/http_load.sh" "$root/build/agent/src/entry/vulo-deviceagent" 3s

echo "== Windows libraries"
if ! wait "$deps_pid"; then
  cat "$deps_err" >&2
  echo "tools/windows/build-deps.sh failed" >&2
  exit 1
fi
tail -n 1 "$deps_err"
VULO_WINDOWS_DEPS="$(tail -n 1 "$deps_out")"
export VULO_WINDOWS_DEPS

for extra in "$root"/tools/test.d/*.sh; do
  [ -e "$extra" ] || continue
  echo "== $(basename "$extra")"
  bash "$extra"
done
echo "== all tests passed"
