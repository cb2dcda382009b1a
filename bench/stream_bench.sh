#!/usr/bin/env bash
# End-to-end scans over a link of a set rate, next to their floor.
#   bench/stream_bench.sh BUILD_DIR
# For each page (the test chart; the chart with scanner-like noise of +-3
# levels, which compresses as real scans do) and depth, one scan session of
# the whole A4 area at 600 dpi is recorded from the simulator
# (pmscan-sim --record) and then answered again from the recording at the
# link rate (pmscan-sim --replay --rate), so the simulator's own time is not
# in any figure. The floor is a client that repeats the session and does
# nothing with the bytes (pmscan_session_floor); every format of the pmscan
# tool and of scanimage through the SANE backend is timed against it in the
# same run. Ratio = client time / floor time.
# The tool runs with --stats: "enc MB/s" is the scanner's bytes over the
# encoder thread's time (at PMSCAN_BENCH_LINK_MBPS=0 the link is as fast as
# the client reads, and that column is each default's encode rate).
# Environment: PMSCAN_BENCH_LINK_MBPS (link rate, default 30: a USB 2.0
# scanner's pace; 0: unthrottled), PMSCAN_BENCH_STREAM_AREA (tool area options, default the
# whole A4 page), PMSCAN_BENCH_STREAM_DPI (default 600).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
rate=${PMSCAN_BENCH_LINK_MBPS:-30}
area=${PMSCAN_BENCH_STREAM_AREA:--l 0 -t 0 -x 210 -y 297}
dpi=${PMSCAN_BENCH_STREAM_DPI:-600}
sim=$build/sim/pmscan-sim
tool=$build/tools/pmscan
floor_client=$build/bench/pmscan_session_floor
work=$(mktemp -d /tmp/pmscan-stream-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
sock=$work/scanner.sock
rate_args=(--rate "$rate")
[ "$rate" = 0 ] && rate_args=()

# SANE through the project's SANE tree, when the backend and the tree are there.
sane_tree=$root/build/sane-tree
scanimage=
if [ -x "$sane_tree/bin/scanimage" ] && [ -e "$build/sane/libsane-pmscan.so.1" ]; then
  scanimage=$sane_tree/bin/scanimage
  mkdir -p "$work/sane"
  echo pmscan >"$work/sane/dll.conf"
  echo "unix $sock" >"$work/sane/pmscan.conf"
fi

# serve ARGS...: a server for one client; waits until it listens.
serve() {
  rm -f "$sock"
  "$sim" --unix "$sock" --once "$@" >"$work/sim.out" 2>&1 &
  server=$!
  for _ in $(seq 1 200); do
    grep -q listening "$work/sim.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "stream bench: pmscan-sim did not start" >&2
  exit 1
}

seconds() { # command... -> wall seconds on stdout, or "fail"
  local start end
  start=$(date +%s.%N)
  if "$@" >/dev/null 2>"$work/client.err"; then
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
  else
    echo fail
  fi
}

printf 'link %s MB/s, %s dpi, area %s\n' "$rate" "$dpi" "$area"
printf '%-22s %-10s %-7s %9s %9s %7s %9s %8s\n' page client format "floor s" "time s" ratio "out MB" \
  "enc MB/s"
for page in "chart color" "noisy color" "noisy color48"; do
  set -- $page
  look=$1 mode=$2
  config=flatbed
  [ "$look" = noisy ] && config=flatbed,noise=3
  recording=$work/session.bin
  serve --record "$recording" "$config"
  "$tool" scan -d "unix:$sock" --mode "$mode" -r "$dpi" $area --format pnm -o /dev/null >/dev/null
  wait "$server"
  serve --replay "$recording" "${rate_args[@]}"
  read -r floor bytes < <("$floor_client" "$sock" "$recording")
  wait "$server"
  name="$look $mode"
  printf '%-22s %-10s %-7s %9.2f %9s %7s %9.1f\n' "$name" floor - "$floor" - - "$(echo "$bytes / 1000000" | bc -l)"
  for format in pnm png tiff jpeg pdf; do
    out=$work/out.$format
    serve --replay "$recording" "${rate_args[@]}"
    t=$(seconds "$tool" scan -d "unix:$sock" --mode "$mode" -r "$dpi" $area -o "$out" --stats)
    wait "$server" || true
    if [ "$t" = fail ]; then
      printf '%-22s %-10s %-7s %9.2f %9s %7s %9s  (%s)\n' "$name" pmscan "$format" "$floor" - - - \
        "$(head -c 70 "$work/client.err" | tr '\n' ' ')"
    else
      enc=$(sed -n 's/.*stats: \([0-9]*\) bytes.*encode \([0-9.]*\) s.*/\1 \2/p' "$work/client.err" |
        awk '$2 > 0 { printf "%.0f", $1 / $2 / 1e6 }')
      printf '%-22s %-10s %-7s %9.2f %9.2f %7.2f %9.1f %8s\n' "$name" pmscan "$format" "$floor" "$t" \
        "$(echo "$t / $floor" | bc -l)" "$(echo "$(stat -c %s "$out") / 1000000" | bc -l)" "${enc:--}"
    fi
    rm -f "$out"
  done
  [ -n "$scanimage" ] || continue
  depth=8
  [ "$mode" = color48 ] && depth=16
  for format in pnm png tiff jpeg pdf; do
    out=$work/out.$format
    serve --replay "$recording" "${rate_args[@]}"
    t=$(seconds env LD_LIBRARY_PATH="$build/sane:$sane_tree/lib/sane:$sane_tree/lib" \
      SANE_CONFIG_DIR="$work/sane" "$scanimage" -d "pmscan:unix:$sock" --mode Color \
      --depth "$depth" --resolution "$dpi" -l 0 -t 0 -x 210 -y 297 --format="$format" \
      -o "$out")
    wait "$server" || true
    if [ "$t" = fail ]; then
      printf '%-22s %-10s %-7s %9.2f %9s %7s %9s  (%s)\n' "$name" scanimage "$format" "$floor" - - - \
        "$(head -c 70 "$work/client.err" | tr '\n' ' ')"
    else
      printf '%-22s %-10s %-7s %9.2f %9.2f %7.2f %9.1f\n' "$name" scanimage "$format" "$floor" "$t" \
        "$(echo "$t / $floor" | bc -l)" "$(echo "$(stat -c %s "$out") / 1000000" | bc -l)"
    fi
    rm -f "$out"
  done
done
