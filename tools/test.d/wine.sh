#!/usr/bin/env bash
# Cross-builds the whole project for Windows with MinGW-w64 into build-wine/
# (the agent's executable and the Windows test programs, against the
# third-party libraries of tools/windows/build-deps.sh, whose prefix
# VULO_WINDOWS_DEPS may name instead) and runs each test program under Wine,
# against a world of its own that lives in one temporary folder and goes
# away on exit:
#   - a fresh, headless Wine prefix;
#   - a CUPS daemon listening only on a socket in that folder, with the
#     queues below, whose backend (tools/wine/capture-backend) keeps every
#     job as a file;
#   - two joined pseudo-terminals (socat) as the prefix's COM5 and COM6:
#     what is written to one arrives at the other.
#
# The programs find that world through the environment:
#   VULO_WINE_CAPTURE_DIR  the backend's folder, one sub-folder per queue
#                          holding <cups job>.title, .options and .prn
#   VULO_WINE_QUEUES       the queue names, separated by blanks
#   VULO_WINE_COM_PORTS    the joined serial ports, "COM5 COM6"
#   VULO_WINE_COM_LINKS    their pseudo-terminals on the Linux side
#   CUPS_SERVER            the daemon's socket (Wine's spooler uses it too)
#
# The queues are raw: a RAW job arrives as its bytes, a GDI job as the
# PostScript of Wine's driver, with the driver's generic PPD.
#
# build-wine/wine_tests.txt lists the programs, one "<name> <exe>" a line,
# " console" appended for one that needs a real console: that one runs on a
# terminal of script(1) and only its result is shown. Each program's verdict
# is its GoogleTest XML report (tools/wine/gtest-verdict.py prints the count
# and every skipped or failed case with its reason); a failing program's
# output follows. Every program runs whatever the others did. Then
# tools/wine/agent-roads.sh runs the whole agent of the Windows ZIP in the
# same world and drives it over HTTP through every road. The runner fails
# when any program or road failed. VULO_WINE_ONLY="<name> ..." builds and
# runs only the programs named; the name agent-roads stands for the roads.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/tools/lib/own-netns.sh"
vulo_own_netns "${BASH_SOURCE[0]}" "$@"
build="$root/build-wine"
jobs="$(nproc)"
# The last name is not ASCII: the spooler has the names in UTF-16.
queues=(vulo-receipt vulo-office vulo-küche)
program_timeout=240
# One locale wherever this runs, UTF-8: the queue names and file names
# reach CUPS and the host's file system as they were given.
export LANG=C.UTF-8
unset LC_ALL LANGUAGE

missing=()
for tool in x86_64-w64-mingw32-g++-posix cmake ninja wine wineserver cupsd lpadmin lpstat socat script timeout python3; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "wine: missing tools: ${missing[*]} (tools/install-deps.sh installs them)" >&2
  exit 1
fi

started=$SECONDS
deps="${VULO_WINDOWS_DEPS:-}"
if [ -z "$deps" ]; then
  echo "-- the Windows libraries (tools/windows/build-deps.sh)"
  deps="$(bash "$root/tools/windows/build-deps.sh" | tail -n 1)"
fi
if ! [ -d "$deps" ]; then
  echo "wine: no Windows dependency prefix at '$deps'" >&2
  exit 1
fi
deps_built=$SECONDS
echo "-- building the Windows tree into build-wine/ (libraries in $deps)"
(cd "$root" && VULO_WINDOWS_DEPS="$deps" cmake --preset windows >/dev/null)
only=(${VULO_WINE_ONLY:-})
roads=true
if ((${#only[@]})); then
  targets=()
  roads=false
  for name in "${only[@]}"; do
    if [ "$name" = agent-roads ]; then roads=true; else targets+=("$name"); fi
  done
  if $roads; then targets+=(package-zip vulo-deviceagent-test-root); fi
  cmake --build "$build" -j "$jobs" --target "${targets[@]}"
else
  cmake --build "$build" -j "$jobs"
  cmake --build "$build" -j "$jobs" --target package-zip
fi

built=$SECONDS
echo "-- libraries in $((deps_built - started)) s, built in $((built - deps_built)) s"

work="$(mktemp -d /tmp/vulo-wine.XXXXXX)"
pids=()
cleanup() {
  local status=$?
  set +e
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then wineserver -k >/dev/null 2>&1; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The lp user runs the backend and writes the captures; it must reach both.
chmod 0755 "$work"
capture="$work/capture"
install -d -m 1777 "$capture"

# --- CUPS -----------------------------------------------------------------
cups="$work/cups"
socket="$work/cups.sock"
mkdir -p "$cups"/{etc,spool/tmp,cache,state,log} "$cups/bin/backend" "$cups/bin/daemon"
install -m 0755 "$root/tools/wine/capture-backend" "$cups/bin/backend/capture"
# cupsd starts every backend through its cups-exec helper.
ln -s /usr/lib/cups/daemon/cups-exec "$cups/bin/daemon/cups-exec"
cat >"$cups/etc/cups-files.conf" <<EOF
ServerRoot $cups/etc
RequestRoot $cups/spool
TempDir $cups/spool/tmp
CacheDir $cups/cache
StateDir $cups/state
ServerBin $cups/bin
DataDir /usr/share/cups
AccessLog $cups/log/access_log
ErrorLog $cups/log/error_log
PageLog $cups/log/page_log
SystemGroup root
FileDevice No
EOF
cat >"$cups/etc/cupsd.conf" <<EOF
LogLevel warn
Listen $socket
Browsing No
BrowseLocalProtocols none
DefaultAuthType None
WebInterface No
PreserveJobFiles No
PreserveJobHistory No
MaxJobs 0
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
export CUPS_SERVER="$socket"
cupsd -f -c "$cups/etc/cupsd.conf" -s "$cups/etc/cups-files.conf" &
pids+=($!)
for _ in $(seq 100); do
  [ -S "$socket" ] && lpstat -r >/dev/null 2>&1 && break
  sleep 0.1
done
if ! lpstat -r >/dev/null 2>&1; then
  echo "wine: cupsd did not start" >&2
  cat "$cups/log/error_log" >&2 2>/dev/null || true
  exit 1
fi
for queue in "${queues[@]}"; do
  mkdir -p "$capture/$queue"
  chmod 1777 "$capture/$queue"
  # A raw queue: every job reaches the backend as the bytes it was given
  # (lpadmin warns that raw queues are deprecated; they still work).
  if ! out="$(lpadmin -p "$queue" -v "capture:$capture" -E 2>&1)" || ! lpstat -p "$queue" >/dev/null 2>&1; then
    echo "wine: could not add the queue $queue: $out" >&2
    exit 1
  fi
done

# --- the serial pair --------------------------------------------------------
socat -lf "$work/socat.log" "pty,raw,echo=0,link=$work/com5" "pty,raw,echo=0,link=$work/com6" &
pids+=($!)

# --- Wine -------------------------------------------------------------------
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
# No Mono or Gecko install prompts, no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if ! wine wineboot --init >"$work/wineboot.log" 2>&1; then
  echo "wine: could not make the Wine prefix" >&2
  cat "$work/wineboot.log" >&2
  exit 1
fi
# One server for the whole run, so no program waits for it to start or
# stop; it is started again once the prefix's first one has ended.
wineserver -w
wineserver -p >/dev/null 2>&1
for _ in $(seq 50); do
  [ -e "$work/com5" ] && [ -e "$work/com6" ] && break
  sleep 0.1
done
if ! [ -e "$work/com5" ] || ! [ -e "$work/com6" ]; then
  echo "wine: socat made no serial pair" >&2
  cat "$work/socat.log" >&2 2>/dev/null || true
  exit 1
fi
# The links make the ports; the registry entries keep Wine's mount manager
# from pointing them elsewhere should it scan the serial devices again.
cat >"$work/ports.reg" <<EOF
REGEDIT4

[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]
"COM5"="$work/com5"
"COM6"="$work/com6"
EOF
wine regedit /S "$work/ports.reg" >/dev/null 2>&1
ln -sfn "$work/com5" "$WINEPREFIX/dosdevices/com5"
ln -sfn "$work/com6" "$WINEPREFIX/dosdevices/com6"

export VULO_WINE_CAPTURE_DIR="$capture"
export VULO_WINE_QUEUES="${queues[*]}"
export VULO_WINE_COM_PORTS="COM5 COM6"
export VULO_WINE_COM_LINKS="$work/com5 $work/com6"
# Plain text in the output shown for a failing program.
export GTEST_COLOR=no
echo "-- world ready in $((SECONDS - built)) s: queues ${queues[*]}, COM5 <-> COM6"

# --- the programs -----------------------------------------------------------
failed=()
count=0
while read -r name exe mode; do
  [ -n "${name:-}" ] || continue
  if ((${#only[@]})) && [[ " ${only[*]} " != *" $name "* ]]; then continue; fi
  count=$((count + 1))
  log="$work/$name.log"
  report="$work/$name.xml"
  rm -f "$report"
  # The report is the verdict: a program on a terminal has its output drawn
  # by Wine's console, not written as lines.
  export GTEST_OUTPUT="xml:Z:${report//\//\\}"
  begun=$SECONDS
  set +e
  if [ "${mode:-}" = console ]; then
    script -q -e -c "timeout -k 5 $program_timeout wine '$exe'" "$log" </dev/null >/dev/null 2>&1
  else
    timeout -k 5 "$program_timeout" wine "$exe" >"$log" 2>&1 </dev/null
  fi
  status=$?
  set -e
  verdict="$(python3 "$root/tools/wine/gtest-verdict.py" "$report" || true)"
  summary="$(head -n 1 <<<"$verdict"), $((SECONDS - begun)) s"
  if [ "$status" -eq 0 ] && [ -s "$report" ]; then
    echo "wine: PASS $name ($summary)"
    tail -n +2 <<<"$verdict"
  else
    echo "wine: FAIL $name (exit $status; $summary)"
    tail -n +2 <<<"$verdict"
    echo "      -- output:"
    tr -d '\r' <"$log" | sed 's/^/      /'
    failed+=("$name")
  fi
done <"$build/wine_tests.txt"

if ((count == 0)) && ! $roads; then
  echo "wine: no programs listed in $build/wine_tests.txt" >&2
  exit 1
fi

if $roads; then
  count=$((count + 1))
  if ! bash "$root/tools/wine/agent-roads.sh" "$work"; then
    failed+=(agent-roads)
  fi
fi
if ((${#failed[@]})); then
  echo "wine: ${#failed[@]} of $count programs failed: ${failed[*]} ($((SECONDS - started)) s)"
  exit 1
fi
echo "wine: all $count programs passed ($((SECONDS - started)) s)"
