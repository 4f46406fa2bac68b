#!/usr/bin/env bash
# Builds the agent and runs it on the given configuration file. Stop it with
# Ctrl+C.
#
# Without an argument it runs the example shipped in examples/, from a copy
# in VULO_EXAMPLE_DIR (default /tmp/vulo-example), so that the files the
# agent keeps beside its configuration (state, cloud registration) stay out
# of the checkout and last from one run to the next; it also makes the spool
# folders of the example's two print queues under VULO_DEVICEAGENT_SPOOL_DIR
# (default /tmp/vulo-spool), where the printed jobs appear.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if (($#)); then
  config="$1"
else
  example="${VULO_EXAMPLE_DIR:-/tmp/vulo-example}"
  spool="${VULO_DEVICEAGENT_SPOOL_DIR:-/tmp/vulo-spool}"
  mkdir -p "$example" "$spool/Receipt Printer" "$spool/Office Laser"
  cp "$root/examples/deviceagent.json" "$example/deviceagent.json"
  config="$example/deviceagent.json"
fi
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target vulo-deviceagent
exec "$root/build/agent/src/entry/vulo-deviceagent" --config "$config"
