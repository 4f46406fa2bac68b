# Sourced by the scripts that start the agent (the test suites, the Wine
# runner, the HTTP load): the agent announces itself by mDNS on every
# interface it finds, so such a script re-runs itself in a network namespace
# of its own with only loopback up, never on the machine's real network.
# Tests that need a second host or a multicast link make their own
# namespaces and veth pairs from in there. Needs root (unshare, iproute2).
#
#   source tools/lib/own-netns.sh; vulo_own_netns "${BASH_SOURCE[0]}" "$@"
vulo_own_netns() {
  local script="$1"; shift
  [ -z "${VULO_TEST_NETNS:-}" ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$(basename "$script"): run as root; it starts the agent in a network namespace of its own" >&2
    exit 1
  fi
  exec env VULO_TEST_NETNS=1 unshare --net -- bash -c 'ip link set lo up && exec bash "$0" "$@"' "$script" "$@"
}
