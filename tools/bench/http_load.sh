#!/usr/bin/env bash
# Load on the built agent's HTTP API with wrk: GET /health and GET /v1/agent
# with a paired client's token, 64 kept-alive connections each, and GET
# /health over 1,000 connections, with the latency percentiles and the
# agent's processor time per request; also the agent's idle resident memory
# a second after it started listening, and after the load.
#
#   tools/bench/http_load.sh <agent executable> [duration, default 3s]
#
# VULO_LOAD_AGENT_CPUS and VULO_LOAD_CPUS (taskset lists, such as 0-3 and
# 4-7) pin the agent and wrk to processors of their own, for figures that
# other work on the machine disturbs less.
#
# Requests from 127.0.0.0/8 skip the token check, so the load comes from a
# network peer: wrk runs in a network namespace of its own joined to this
# one by a veth pair (needs root and iproute2). Where that cannot be set up
# the runs go over loopback instead, which the output says.
#
# Builds nothing. Fails when the agent does not start, an answer is not 2xx,
# a connection fails, or the agent does not stop cleanly on Ctrl+C.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../lib/own-netns.sh"
vulo_own_netns "${BASH_SOURCE[0]}" "$@"
agent="${1:?usage: http_load.sh <agent executable> [duration]}"
duration="${2:-3s}"
connections=64
many_connections=1000
threads=4
# Every connection is a descriptor on both sides; a soft limit of 1,024
# would turn the burst into refused connections rather than a measurement.
ulimit -n 8192 2>/dev/null || true
fds="$(ulimit -n)"
if [ "$fds" != unlimited ] && [ "$fds" -lt $((many_connections + 200)) ]; then
  many_connections=$((fds - 200))
  echo "http_load: open files are limited to $fds; the burst uses $many_connections connections"
fi
agent_pin=()
load_pin=()
if [ -n "${VULO_LOAD_AGENT_CPUS:-}" ]; then agent_pin=(taskset -c "$VULO_LOAD_AGENT_CPUS"); fi
if [ -n "${VULO_LOAD_CPUS:-}" ]; then load_pin=(taskset -c "$VULO_LOAD_CPUS"); fi

die() { echo "http_load: $*" >&2; exit 1; }

[ -x "$agent" ] || die "$agent is not an executable"
command -v wrk >/dev/null 2>&1 || die "wrk is missing (Debian package wrk, see tools/install-deps.sh)"
command -v node >/dev/null 2>&1 || die "node is missing"

work="$(mktemp -d "${TMPDIR:-/tmp}/vulo-http-load.XXXXXX")"
ns=""
veth=""
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [ -n "$ns" ]; then ip netns del "$ns" 2>/dev/null || true; fi
  if [ -n "$veth" ]; then ip link del "$veth" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port="$(node -e 'const s = require("net").createServer(); s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });')"
config="$work/agent.json"
printf '{"listenPort": %s}\n' "$port" >"$config"

# A paired client whose token the agent knows from its state file.
client_id="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
token="$client_id.$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')"
cat >"$config.state.json" <<EOF
{
  "schemaVersion": 1,
  "agentId": "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')",
  "displayName": "Load bench",
  "pairedClients": {
    "$client_id": {
      "id": "$client_id",
      "name": "wrk",
      "tokenHash": "$(node "$here/token_hash.mjs" "$token")",
      "createdAtUnixMs": 1767225600000,
      "revokedAtUnixMs": null
    }
  },
  "printerDefaults": {}
}
EOF

mkdir -p "$work/spool"
# Without a log filter of the caller's, which could hide the listen line.
env -u RUST_LOG VULO_DEVICEAGENT_SPOOL_DIR="$work/spool" NO_COLOR=1 "${agent_pin[@]}" "$agent" --config "$config" \
  >"$work/agent.out" 2>"$work/agent.err" &
pid=$!
for _ in $(seq 200); do
  grep -q "listening on the local network" "$work/agent.out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "listening on the local network" "$work/agent.out"; then
  cat "$work/agent.out" "$work/agent.err" >&2
  die "the agent did not start"
fi
if grep -q "State file is unusable" "$work/agent.out"; then
  cat "$work/agent.out" >&2
  die "the agent refused the state file with the paired client"
fi

rss() { awk '/^VmRSS:/ { print $2 " " $3 }' "/proc/$pid/status"; }
# The agent's processor time so far, user and system, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
ticks_per_second="$(getconf CLK_TCK)"
sleep 1
echo "http_load: idle resident memory a second after the listen line: $(rss)"

# Where the load comes from: a peer address in its own namespace, or loopback.
host=127.0.0.1
peer=loopback
run=()
setup_namespace() {
  # The script's own namespace has no routes but loopback, so any private
  # /30 is free.
  local a="vlh$$" b="vlp$$" net=10.213.77
  ip netns add "vulo-load-$$" || return 1
  ns="vulo-load-$$"
  ip link add "$a" type veth peer name "$b" || return 1
  veth="$a"
  ip link set "$b" netns "$ns" &&
    ip addr add "$net.1/30" dev "$a" && ip link set "$a" up &&
    ip netns exec "$ns" ip addr add "$net.2/30" dev "$b" &&
    ip netns exec "$ns" ip link set "$b" up &&
    ip netns exec "$ns" ip link set lo up || return 1
  host="$net.1"
  peer="network peer $net.2 (network namespace $ns)"
}
if setup_namespace 2>"$work/namespace.err"; then
  run=(ip netns exec "$ns")
else
  echo "http_load: network namespaces are unavailable ($(tr '\n' ' ' <"$work/namespace.err" | sed 's/ *$//'));" \
       "the load runs from loopback, where GET /v1/agent needs no token"
  host=127.0.0.1
  peer=loopback
fi
base="http://$host:$port"

# One request from the load's side, to see that the peer is judged as one:
# without the token a network peer is refused, with it the agent answers.
status_of() {
  "${run[@]}" node -e '
    const [url, auth] = process.argv.slice(1);
    const headers = auth ? { Authorization: auth } : {};
    require("http").get(url, { headers, timeout: 2000 }, (r) => { console.log(r.statusCode); r.resume(); })
      .on("timeout", function () { console.log("no answer within 2 s"); this.destroy(); })
      .on("error", (e) => { console.log("error " + e.message); });' "$@"
}
if [ "$peer" != loopback ]; then
  got="$(status_of "$base/v1/agent")"
  [ "$got" = 401 ] || die "GET /v1/agent from the peer without a token answered $got, not 401"
  got="$(status_of "$base/v1/agent" "Bearer $token")"
  [ "$got" = 200 ] || die "GET /v1/agent from the peer with the paired token answered $got, not 200"
fi

failed=0
load() {
  local conns="$1" path="$2"; shift 2
  local out before after
  echo "-- GET $path from $peer: $conns connections, $threads threads, $duration"
  before="$(cpu_ticks)"
  out="$("${run[@]}" "${load_pin[@]}" wrk -t"$threads" -c"$conns" -d"$duration" --latency "$@" "$base$path" 2>&1)" || {
    echo "$out"
    echo "http_load: wrk failed on $path" >&2
    failed=1
    return
  }
  after="$(cpu_ticks)"
  echo "$out"
  local rps p50 p99 requests cpu
  rps="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")"
  p50="$(awk '$1 == "50%" { print $2 }' <<<"$out")"
  p99="$(awk '$1 == "99%" { print $2 }' <<<"$out")"
  requests="$(awk '/requests in/ { print $1 }' <<<"$out")"
  cpu="$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="${requests:-0}" \
    'BEGIN { if (n > 0) printf "%.1f", t / hz / n * 1e6; else print "?" }')"
  echo "http_load: GET $path, $conns connections: ${rps:-?} requests/s, p50 ${p50:-?}, p99 ${p99:-?}," \
       "agent processor time ${cpu} µs per request"
  if grep -q "Non-2xx or 3xx responses" <<<"$out"; then
    echo "http_load: GET $path had answers that are not 2xx" >&2
    failed=1
  fi
  if grep -q "Socket errors" <<<"$out"; then
    echo "http_load: GET $path had socket errors" >&2
    failed=1
  fi
  if [ -z "$rps" ] || awk -v r="$rps" 'BEGIN { exit !(r + 0 == 0) }'; then
    echo "http_load: GET $path served no requests" >&2
    failed=1
  fi
}
load "$connections" /health
load "$connections" /v1/agent -H "Authorization: Bearer $token"
# A burst of connections, each waiting to be accepted while the others are
# served.
load "$many_connections" /health

kill -0 "$pid" 2>/dev/null || die "the agent died under load: $(cat "$work/agent.err")"
echo "http_load: resident memory after the load: $(rss)"

kill -INT "$pid"
code=0
wait "$pid" || code=$?
pid=""
if [ "$code" -ne 0 ]; then
  cat "$work/agent.err" >&2
  die "the agent ended with code $code after Ctrl+C"
fi
[ "$failed" -eq 0 ] || die "the load runs failed"
