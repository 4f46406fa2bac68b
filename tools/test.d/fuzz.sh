#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in a build directory of their own, replays every
# input kept under fuzz/regressions/<target>/, then fuzzes each target for a
# short fixed time, several at once. Any crash, sanitizer report, failed
# check, leak, time-out or memory blow-up fails the step and prints the
# target's log with the input that did it.
#
# The committed seeds are copied to a temporary directory, so the run never
# writes into the repository. FUZZ_SECONDS (default 20) sets the time per
# target, FUZZ_BUILD_DIR the build directory, FUZZ_TARGETS (names separated
# by blanks) a subset.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# The request target serves on every interface.
source "$root/tools/lib/own-netns.sh"
vulo_own_netns "${BASH_SOURCE[0]}" "$@"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-20}"
jobs="$(nproc)"

for tool in clang clang++; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "fuzz: $tool is missing (Debian packages clang and libclang-rt-14-dev)" >&2
    exit 1
  fi
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVULO_FUZZ=ON -DVULO_BUILD_TESTS=OFF -DVULO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target vulo_fuzz -j "$jobs"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Far above what any target needs with its small limits: only a blow-up gets
# there. A few seconds per input are normal for a tiny image that announces
# hundreds of megapixels (the decoder allocates what it announces, up to its
# limit); a minute is a hang.
fuzz_flags=(-rss_limit_mb=2048 -timeout=60 -print_final_stats=1)

declare -A binary
names=()
while read -r name path; do
  [ -n "$name" ] || continue
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  binary[$name]="$path"
  names+=("$name")
done < "$build/fuzz_targets.txt"

show_failure() {
  local name="$1" log="$2"
  echo "fuzz: $name failed; its log:" >&2
  tail -n 80 "$log" >&2
  for artifact in "$work/artifacts/$name"-*; do
    [ -e "$artifact" ] || continue
    echo "fuzz: input that did it ($(basename "$artifact"), $(stat -c %s "$artifact") bytes), as hex:" >&2
    od -An -tx1 -v "$artifact" | head -n 64 >&2
  done
}

mkdir -p "$work/artifacts"
failed=0

# Inputs that once failed come first: each is run once.
for name in "${names[@]}"; do
  dir="$root/fuzz/regressions/$name"
  [ -d "$dir" ] || continue
  mapfile -t inputs < <(find "$dir" -type f | sort)
  ((${#inputs[@]})) || continue
  echo "-- $name: replaying ${#inputs[@]} regression input(s)"
  if ! "${binary[$name]}" "${fuzz_flags[@]}" "${inputs[@]}" >"$work/$name.replay.log" 2>&1; then
    show_failure "$name" "$work/$name.replay.log"
    failed=1
  fi
done
((failed == 0)) || exit 1

run_target() {
  local name="$1"
  mkdir -p "$work/corpus/$name"
  if [ -d "$root/fuzz/corpus/$name" ]; then cp -r "$root/fuzz/corpus/$name/." "$work/corpus/$name/"; fi
  local status=0
  "${binary[$name]}" "${fuzz_flags[@]}" -max_total_time="$seconds" \
    -artifact_prefix="$work/artifacts/$name-" "$work/corpus/$name" >"$work/$name.log" 2>&1 || status=$?
  echo "$status" >"$work/$name.status"
}

echo "-- fuzzing ${#names[@]} targets for ${seconds} s each, $jobs at a time"
for name in "${names[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  run_target "$name" &
done
wait

for name in "${names[@]}"; do
  status="$(cat "$work/$name.status" 2>/dev/null || echo 1)"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -n 1)"
  if [ "$status" != 0 ]; then
    show_failure "$name" "$work/$name.log"
    failed=1
  else
    echo "   $name: ${runs:-?} runs"
  fi
done
((failed == 0)) || exit 1
echo "fuzz: ${#names[@]} targets ran clean"
