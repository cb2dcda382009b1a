#!/usr/bin/env bash
# End-to-end scans over a link of a set rate, next to their floor.
#   bench/stream_bench.sh BUILD_DIR
# For each page (the test chart; the chart with scanner-like noise of +-3
# levels, which compresses as real scans do) and depth, the scan session of
# the whole A4 area at 600 dpi is recorded from the simulator
# (pmscan-sim --record) once per client, the pmscan tool and scanimage through
# the SANE backend: the two clients drive the scanner with different
# exchanges, and a replay answers only the exchange it recorded. Each session
# is then answered again from its recording at the link rate
# (pmscan-sim --replay --rate), so the simulator's own time is not in any
# figure. The floor of a session is a client that repeats it and does nothing
# with the bytes (pmscan_session_floor); every format of each client is timed
# against the floor of its own session in the same run. Ratio = client time /
# floor time.
# The tool runs with --stats: "enc MB/s" is the scanner's bytes over the
# encoder thread's time (at PMSCAN_BENCH_LINK_MBPS=0 the link is as fast as
# the client reads, and that column is each default's encode rate).
# scanimage gets the same area, each value limited to its option's range
# (the bed is 296.9 mm long; the tool takes 297 as "to the bottom edge").
# Environment: PMSCAN_BENCH_LINK_MBPS (link rate, default 30: a USB 2.0
# scanner's pace; 0: unthrottled), PMSCAN_BENCH_STREAM_AREA (area options, default the
# whole A4 page), PMSCAN_BENCH_STREAM_DPI (default 600), PMSCAN_BENCH_STREAM_PAGES
# (default "chart color, noisy color, chart color48, noisy color48").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
rate=${PMSCAN_BENCH_LINK_MBPS:-30}
area=${PMSCAN_BENCH_STREAM_AREA:--l 0 -t 0 -x 210 -y 297}
dpi=${PMSCAN_BENCH_STREAM_DPI:-600}
pages=${PMSCAN_BENCH_STREAM_PAGES:-chart color, noisy color, chart color48, noisy color48}
sim=$build/sim/pmscan-sim
tool=$build/tools/pmscan
floor_client=$build/bench/pmscan_session_floor
work=$(mktemp -d /tmp/pmscan-stream-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
sock=$work/scanner.sock
rate_args=(--rate "$rate")
[ "$rate" = 0 ] && rate_args=()
started=$(date +%s)

# SANE through the project's SANE tree, when the backend and the tree are there.
sane_tree=$root/build/sane-tree
scanimage=
sane_area=()
if [ -x "$sane_tree/bin/scanimage" ] && [ -e "$build/sane/libsane-pmscan.so.1" ]; then
  mkdir -p "$work/sane" "$work/sane-sim"
  echo pmscan | tee "$work/sane/dll.conf" >"$work/sane-sim/dll.conf"
  echo "unix $sock" >"$work/sane/pmscan.conf"
  echo "sim flatbed" >"$work/sane-sim/pmscan.conf"
  scanimage() { # config dir, arguments...
    local conf=$1
    shift
    LD_LIBRARY_PATH="$build/sane:$sane_tree/lib/sane:$sane_tree/lib" SANE_CONFIG_DIR="$conf" \
      "$sane_tree/bin/scanimage" "$@"
  }
  # The geometry options' ranges ("-y 0..296.926mm [296.926]"), from the
  # backend's own simulator of the same model.
  if ranges=$(scanimage "$work/sane-sim" -d pmscan:sim:flatbed -A 2>/dev/null); then
    scanimage=yes
    read -ra area_words <<<"$area"
    for ((i = 0; i < ${#area_words[@]}; i += 2)); do
      option=${area_words[i]} value=${area_words[i + 1]}
      max=$(awk -v o="$option" '$1 == o && $2 ~ /\.\./ { sub(/^.*\.\./, "", $2); sub(/mm$/, "", $2); print $2 }' \
        <<<"$ranges")
      [ -n "$max" ] && value=$(awk -v v="$value" -v m="$max" 'BEGIN { print (v > m ? m : v) }')
      sane_area+=("$option" "$value")
    done
  fi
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

# The two clients' scans of one page: client format output
tool_scan() {
  # shellcheck disable=SC2086 # $area is options
  "$tool" scan -d "unix:$sock" --mode "$mode" -r "$dpi" $area --format "$2" -o "$3" --stats
}
sane_scan() {
  scanimage "$work/sane" -d "pmscan:unix:$sock" --mode Color --depth "$depth" --resolution "$dpi" \
    "${sane_area[@]}" --format="$2" -o "$3"
}

# session CLIENT: records CLIENT's session of the page, then times the floor
# client on it; sets floor (seconds) and floor_mb (the scanner's image MB).
session() {
  serve --record "$work/$1.bin" "$config"
  if ! "$1_scan" "$1" pnm /dev/null >/dev/null 2>"$work/client.err"; then
    wait "$server" || true
    floor=
    return 1
  fi
  wait "$server"
  serve --replay "$work/$1.bin" "${rate_args[@]}"
  read -r floor bytes < <("$floor_client" "$sock" "$work/$1.bin")
  wait "$server"
  floor_mb=$(echo "$bytes / 1000000" | bc -l)
}

row() { # client label, format, seconds or "fail", output file, encode MB/s
  if [ "$3" = fail ]; then
    printf '%-20s %-10s %-7s %9.2f %9s %7s %9s  (%s)\n' "$name" "$1" "$2" "$floor" - - - \
      "$(head -c 70 "$work/client.err" | tr '\n' ' ')"
  else
    printf '%-20s %-10s %-7s %9.2f %9.2f %7.2f %9.1f %8s\n' "$name" "$1" "$2" "$floor" "$3" \
      "$(echo "$3 / $floor" | bc -l)" "$(echo "$(stat -c %s "$4") / 1000000" | bc -l)" "${5:--}"
  fi
}

printf 'link %s MB/s, %s dpi, area %s (scanimage: %s)\n' "$rate" "$dpi" "$area" \
  "${sane_area[*]:-not run: no build/sane-tree or no backend}"
printf '%-20s %-10s %-7s %9s %9s %7s %9s %8s\n' page client format "floor s" "time s" ratio "out MB" \
  "enc MB/s"
IFS=, read -ra page_list <<<"$pages"
for page in "${page_list[@]}"; do
  read -r look mode <<<"$page"
  config=flatbed
  [ "$look" = noisy ] && config=flatbed,noise=3
  depth=8
  [ "$mode" = color48 ] && depth=16
  name="$look $mode"
  clients=(tool)
  [ -n "$scanimage" ] && clients+=(sane)
  for client in "${clients[@]}"; do
    label=pmscan
    [ "$client" = sane ] && label=scanimage
    if ! session "$client"; then
      floor=0
      row "$label" session fail
      continue
    fi
    same=
    [ "$client" = sane ] && cmp -s "$work/tool.bin" "$work/sane.bin" && same=" (same session as pmscan)"
    printf '%-20s %-10s %-7s %9.2f %9s %7s %9.1f%s\n' "$name" "$label" floor "$floor" - - "$floor_mb" \
      "$same"
    for format in pnm png tiff jpeg pdf; do
      # JPEG is 8-bit; scanimage's PDF pages are JPEG data.
      if [ "$depth" = 16 ] && { [ "$format" = jpeg ] || [ "$client.$format" = sane.pdf ]; }; then
        printf '%-20s %-10s %-7s %9.2f %9s %7s %9s  (8-bit only)\n' "$name" "$label" "$format" "$floor" - - -
        continue
      fi
      out=$work/out.$format
      serve --replay "$work/$client.bin" "${rate_args[@]}"
      t=$(seconds "${client}_scan" "$client" "$format" "$out")
      wait "$server" || true
      enc=
      [ "$client" = tool ] && [ "$t" != fail ] &&
        enc=$(sed -n 's/.*stats: \([0-9]*\) bytes.*encode \([0-9.]*\) s.*/\1 \2/p' "$work/client.err" |
          awk '$2 > 0 { printf "%.0f", $1 / $2 / 1e6 }')
      row "$label" "$format" "$t" "$out" "$enc"
      rm -f "$out"
    done
  done
done
echo "(run time $(($(date +%s) - started)) s)"
