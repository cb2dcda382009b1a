#!/usr/bin/env bash
# Kills `pmscan scan` (or scanimage through the SANE backend) with SIGKILL
# after every transfer of a scan on the socket simulator (pmscan-sim --hold-after N stops answering there, so the
# scanner is left exactly at that point: inside the open, the settings
# upload, between a block header's read and its data, between a block and
# its reply), then scans again on the same scanner and prints per point:
# the transfer the host died after, whether the next scan succeeded, whether
# its image equals a clean scan's (on a feeder: of the first or the second
# sheet, whichever it scanned), and its time over a clean scan's (the
# open's extra time: reads that waited out the timeout show as whole
# timeouts). The server waits out a read of nothing for real, as a USB
# scanner's host does.
#
# Environment: PMSCAN_BENCH_BUILD (build directory, default build/native),
# PMSCAN_BENCH_CLIENT (tool, the default, or scanimage: SANE's frontend from
# PMSCAN_BENCH_SANE_TREE, default build/sane-tree, with the build's backend
# and a pmscan.conf naming the socket),
# PMSCAN_BENCH_SIM (scanner config, default flatbed,blocklines=8),
# PMSCAN_BENCH_TIMEOUT (per-transfer timeout of the next scan in ms; default
# the tool's own), PMSCAN_BENCH_FIRST/LAST (points to run, default all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PMSCAN_BENCH_BUILD:-$root/build/native}
sim=$build/sim/pmscan-sim
tool=$build/tools/pmscan
config=${PMSCAN_BENCH_SIM:-flatbed,blocklines=8}
client=${PMSCAN_BENCH_CLIENT:-tool}
work=$(mktemp -d)
# The same area for both clients: 40 x 30 mm at 75 dpi, grey.
case "$client" in
tool)
  scanner=(env "$tool" -d "unix:$work/sock" scan --mode gray -r 75 -x 40 -y 30 --no-progress -o)
  ;;
scanimage)
  tree=${PMSCAN_BENCH_SANE_TREE:-$root/build/sane-tree}
  [ -x "$tree/bin/scanimage" ] || { echo "no scanimage in $tree (scripts/sane-tree)" >&2; exit 1; }
  mkdir "$work/conf"
  echo pmscan >"$work/conf/dll.conf"
  echo "unix $work/sock" >"$work/conf/pmscan.conf"
  scanner=(env SANE_CONFIG_DIR="$work/conf"
    LD_LIBRARY_PATH="$build/sane:$tree/lib/sane:$tree/lib" "$tree/bin/scanimage"
    -d "pmscan:unix:$work/sock" --mode Gray --resolution 75 -x 40 -y 30 --format=pnm -o)
  ;;
*)
  echo "PMSCAN_BENCH_CLIENT is tool or scanimage, not $client" >&2
  exit 1
  ;;
esac
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Starts the simulator on a fresh socket; $1 is the hold count (0: none).
start_server() {
  rm -f "$work/sock" "$work/sim.out" "$work/sim.err"
  local hold=()
  [ "$1" -gt 0 ] && hold=(--hold-after "$1")
  "$sim" --unix "$work/sock" --trace "${hold[@]}" "$config" >"$work/sim.out" 2>"$work/sim.err" &
  server=$!
  for _ in $(seq 500); do
    grep -q '^listening on' "$work/sim.out" 2>/dev/null && return 0
    sleep 0.01
  done
  echo "pmscan-sim did not start: $(cat "$work/sim.err")" >&2
  exit 1
}
stop_server() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
}

# One scan to $1 with the environment $2...; prints "status milliseconds".
timed_scan() {
  local out=$1
  shift
  local t0 status=0
  t0=$(now_ms)
  "${scanner[0]}" "$@" "${scanner[@]:1}" "$out" >/dev/null 2>"$work/tool.err" ||
    status=$?
  echo "$status $(($(now_ms) - t0))"
}

timeout_env=()
[ -n "${PMSCAN_BENCH_TIMEOUT:-}" ] && timeout_env=(PMSCAN_TIMEOUT="$PMSCAN_BENCH_TIMEOUT")

# The clean scan: its image, its time on a scanner already used once, and
# its transfers.
start_server 0
read -r status _ < <(timed_scan "$work/first.pgm" "${timeout_env[@]}")
read -r status clean < <(timed_scan "$work/clean.pgm" "${timeout_env[@]}")
[ "$status" = 0 ] || { echo "clean scan failed: $(cat "$work/tool.err")" >&2; exit 1; }
stop_server
start_server 0
timed_scan "$work/count.pgm" "${timeout_env[@]}" >/dev/null
stop_server
# The first client's transfers (the one --hold-after holds).
mapfile -t transfers < <(sed -n '/^pmscan-sim: client closed/q; s/^pmscan-sim: \([WR] \)/\1/p' \
  "$work/sim.err")
total=${#transfers[@]}
first=${PMSCAN_BENCH_FIRST:-1}
last=${PMSCAN_BENCH_LAST:-$total}

echo "recovery after a killed scan: $client, $config, 40 x 30 mm gray 75 dpi, next scan timeout" \
  "${PMSCAN_BENCH_TIMEOUT:-default} ms; clean scan ${clean} ms, $total transfers"
printf '%-5s %-44s %-8s %-6s %s\n' point "killed after" "next ok" image "extra ms"
ok=0 equal=0 waited=0 points=0
for ((k = first; k <= last; ++k)); do
  start_server "$k"
  "${scanner[0]}" "${timeout_env[@]}" "${scanner[@]:1}" "$work/killed.pgm" >/dev/null 2>&1 &
  victim=$!
  for _ in $(seq 1000); do
    grep -q 'holding after' "$work/sim.err" 2>/dev/null && break
    sleep 0.005
  done
  kill -KILL "$victim" 2>/dev/null || true
  wait "$victim" 2>/dev/null || true
  read -r status ms < <(timed_scan "$work/next.pgm" "${timeout_env[@]}")
  stop_server
  # A feeder's next scan takes the sheet the killed one fed or the next
  # one: equal means equal to the clean scan of either sheet.
  image=differs
  cmp -s "$work/next.pgm" "$work/clean.pgm" && image=equal
  cmp -s "$work/next.pgm" "$work/first.pgm" && image=equal
  [ "$status" = 0 ] && ok=$((ok + 1))
  [ "$image" = equal ] && equal=$((equal + 1))
  extra=$((ms - clean))
  [ "$extra" -ge 1000 ] && waited=$((waited + 1))
  points=$((points + 1))
  printf '%-5s %-44.44s %-8s %-6s %s\n' "$k" "${transfers[$((k - 1))]}" \
    "$([ "$status" = 0 ] && echo yes || echo "no ($status)")" "$image" "$extra"
  rm -f "$work/next.pgm" "$work/killed.pgm"
done
echo "$points points: $ok next scans succeeded, $equal images equal, $waited cost a second or more"
