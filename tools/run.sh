#!/usr/bin/env bash
# Builds the agent and runs it on the given configuration file (default: the
# example shipped in examples/). Stop it with Ctrl+C.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
config="${1:-$root/examples/deviceagent.json}"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target vulo-deviceagent
exec "$root/build/agent/src/entry/vulo-deviceagent" --config "$config"
