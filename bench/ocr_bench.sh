#!/usr/bin/env bash
# A searchable PDF at the scanner's pace: a 10-page feeder batch of the
# simulator's text page (letter size) at 300 dpi, grey and colour, over a
# link of a set rate.
#   bench/ocr_bench.sh BUILD_DIR
# As in bench/stream_bench.sh, the tool's session is recorded from the
# simulator once per mode and then answered again from the recording at the
# link rate (pmscan-sim --replay --rate), so the simulator's own time is in
# no figure; the link time is the floor client's (pmscan_session_floor) on
# the same recording. Each mode is timed as a PDF without and with --ocr,
# with the peak resident memory (/usr/bin/time) and the tool's --stats: the
# recognition threads, the most bands (pieces of pages) in flight, each page's recognition
# time (its thread's CPU clock) and the tail, from the scanner's last byte
# to the closed file. Targets: the tail at most one page's recognition; the
# batch at most 1.1 x the larger of the link time and the summed recognition
# time over the threads.
# Environment: PMSCAN_BENCH_LINK_MBPS (default 30), PMSCAN_BENCH_OCR_PAGES
# (default 10), PMSCAN_BENCH_OCR_MODES (default "gray color").
set -euo pipefail
build=$1
rate=${PMSCAN_BENCH_LINK_MBPS:-30}
pages=${PMSCAN_BENCH_OCR_PAGES:-10}
modes=${PMSCAN_BENCH_OCR_MODES:-gray color}
sim=$build/sim/pmscan-sim
tool=$build/tools/pmscan
floor_client=$build/bench/pmscan_session_floor
work=$(mktemp -d /tmp/pmscan-ocr-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
sock=$work/scanner.sock
rate_args=(--rate "$rate")
[ "$rate" = 0 ] && rate_args=()
config="feeder,text=1,pages=$pages"

serve() {
  rm -f "$sock"
  "$sim" --unix "$sock" --once "$@" >"$work/sim.out" 2>&1 &
  server=$!
  for _ in $(seq 1 200); do
    grep -q listening "$work/sim.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "ocr bench: pmscan-sim did not start" >&2
  exit 1
}

scan() { # mode, extra options...
  local mode=$1
  shift
  "$tool" scan -d "unix:$sock" --batch --mode "$mode" -r 300 -y 279.4 --stats -o "$work/out.pdf" "$@"
}

# timed MODE LABEL OPTIONS...: one replayed batch; sets wall, peak_mb, stats.
timed() {
  local mode=$1
  shift
  serve --replay "$work/$mode.bin" "${rate_args[@]}"
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f 'peak %M' -o "$work/time.out" "$tool" scan -d "unix:$sock" --batch \
    --mode "$mode" -r 300 -y 279.4 --stats -o "$work/out.pdf" "$@" 2>"$work/tool.err" >/dev/null
  end=$(date +%s.%N)
  wait "$server" || true
  wall=$(echo "$end - $start" | bc -l)
  peak_mb=$(awk '/^peak/ { printf "%.0f", $2 / 1024 }' "$work/time.out")
  stats=$(grep 'stats: ocr' "$work/tool.err" || true)
  grep -q 'kept in\|failed' "$work/tool.err" && { cat "$work/tool.err" >&2; exit 1; }
  words=$(pdftotext "$work/out.pdf" - | wc -w)
}

printf 'link %s MB/s, %s pages of the text page (letter, 300 dpi), %s cores\n' "$rate" "$pages" "$(nproc)"
for mode in $modes; do
  serve --record "$work/$mode.bin" "$config"
  scan "$mode" >/dev/null 2>"$work/tool.err" || { cat "$work/tool.err" >&2; exit 1; }
  wait "$server"
  serve --replay "$work/$mode.bin" "${rate_args[@]}"
  read -r link bytes < <("$floor_client" "$sock" "$work/$mode.bin")
  wait "$server"

  timed "$mode"
  plain=$wall plain_mb=$peak_mb
  timed "$mode" --ocr
  threads=$(sed -n 's/.*ocr \([0-9]*\) threads.*/\1/p' <<<"$stats")
  flight=$(sed -n 's/.*at most \([0-9]*\) bands.*/\1/p' <<<"$stats")
  tail=$(sed -n 's/.*tail \([0-9.]*\) s.*/\1/p' <<<"$stats")
  per_page=$(sed -n 's/.*per page (s): *//p' <<<"$stats")
  read -r sum worst < <(tr ' ' '\n' <<<"$per_page" | awk 'NF { s += $1; if ($1 > m) m = $1 } END { print s, m }')
  bound=$(echo "b = $link; r = $sum / $threads; if (r > b) b = r; 1.1 * b" | bc -l)
  printf '\n%s: %.0f MB from the scanner\n' "$mode" "$(echo "$bytes / 1000000" | bc -l)"
  printf '  link time            %7.2f s\n' "$link"
  printf '  PDF without --ocr    %7.2f s   peak %5s MB\n' "$plain" "$plain_mb"
  printf '  PDF with --ocr       %7.2f s   peak %5s MB   (target <= %.2f s: %s)\n' "$wall" \
    "$peak_mb" "$bound" "$(echo "$wall <= $bound" | bc -l | sed 's/1/met/; s/0/missed/')"
  printf '  recognition          %s threads (of %s cores), at most %s bands in flight, %s words\n' \
    "$threads" "$(nproc)" "$flight" "$words"
  printf '  per page (CPU s)     %s\n' "$per_page"
  printf '  summed / threads     %7.2f s\n' "$(echo "$sum / $threads" | bc -l)"
  printf '  tail                 %7.2f s   (target <= one page, %.2f s: %s)\n' "$tail" "$worst" \
    "$(echo "$tail <= $worst" | bc -l | sed 's/1/met/; s/0/missed/')"
done
