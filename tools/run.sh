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
#
# The agent announces itself by mDNS on every interface it finds, so it runs
# in a network namespace of its own, never on the machine's network:
# "vulo-example", with its loopback up and a link (10.77.0.1/30) to a second
# namespace, "vulo-till" (10.77.0.2), which stands for a second computer.
# Both stay after the agent stops, for the next run; `ip netns exec <name>`
# runs a command in either. Needs root (iproute2).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ns=vulo-example
till=vulo-till
if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: run as root; it starts the agent in a network namespace of its own" >&2
  exit 1
fi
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

if [ ! -e "/run/netns/$ns" ] || [ ! -e "/run/netns/$till" ]; then
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$till" 2>/dev/null || true
  ip netns add "$ns"
  ip netns add "$till"
  ip link add vulo-ex0 netns "$ns" type veth peer name vulo-till0 netns "$till"
  ip -n "$ns" addr add 10.77.0.1/30 dev vulo-ex0
  ip -n "$till" addr add 10.77.0.2/30 dev vulo-till0
  ip -n "$ns" link set lo up
  ip -n "$ns" link set vulo-ex0 up
  ip -n "$till" link set lo up
  ip -n "$till" link set vulo-till0 up
fi
exec ip netns exec "$ns" "$root/build/agent/src/entry/vulo-deviceagent" --config "$config"
