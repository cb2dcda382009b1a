#!/usr/bin/env bash
# The SANE backend driven by the real scanimage, loaded through SANE's dll
# loader from the build tree. CTest sets SCANIMAGE, PMSCAN_TOOL,
# IMAGE_COMPARE, SANE_CONFIG_DIR, LD_LIBRARY_PATH, WORK_DIR and SANE_TREE.
#
#   scanimage_test.sh list
#   scanimage_test.sh options
#   scanimage_test.sh compare DEVICE FORMAT "SCANIMAGE ARGS" "TOOL ARGS"
#   scanimage_test.sh batch FORMAT
#   scanimage_test.sh bundled          the SANE tree holds no hardware backend
#   scanimage_test.sh scanadf          scanadf (which calls sane_exit from atexit) on the feeder
#   scanimage_test.sh scanadf_flatbed  scanadf on the flatbed: one page, then the batch ends
#   scanimage_test.sh sigint           SIGINT while sane_start waits for a warming-up scanner
#   scanimage_test.sh saned            pmscan.conf's policy for a remote client through saned
#   scanimage_test.sh fifo_config      a FIFO named pmscan.conf is skipped, never waited on
#   scanimage_test.sh killed           scanimage SIGKILLed mid-scan on a socket scanner, then the next
#
# Exit 77 (skipped) with a loud message when scanimage is missing.
set -euo pipefail

if [ -z "${SCANIMAGE:-}" ] || [ ! -x "$SCANIMAGE" ]; then
  echo "*** SKIPPED: scanimage not found (scripts/setup makes the SANE tree)."
  echo "*** The SANE backend was NOT tested with a real frontend."
  exit 77
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Starts `pmscan-sim --unix $1 $2` in the background (pid in sim_pid) and
# returns once it listens; stopped when the test ends.
sim_pid=
serve_sim() {
  mkfifo "$work/sim.out"
  "$PMSCAN_SIM" --unix "$1" "$2" >"$work/sim.out" &
  sim_pid=$!
  local line
  IFS= read -r -t 20 line <"$work/sim.out" || fail "pmscan-sim did not start"
  [[ $line == "listening on unix:$1" ]] || fail "pmscan-sim said: $line"
}
inetd_pid=
stop_sim() {
  local pid
  for pid in $sim_pid $inetd_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# A configuration directory of this test's own: dll.conf naming the
# backends in $2, pmscan.conf the lines in $3.
make_config() {
  mkdir -p "$1"
  printf '%s\n' "$2" >"$1/dll.conf"
  printf '%b' "$3" >"$1/pmscan.conf"
}

# Lines that must appear in a text, each matched literally.
expect_lines() {
  local text=$1
  shift
  local line
  for line in "$@"; do
    grep -qF -- "$line" <<<"$text" || fail "expected the line \"$line\" in:
$text"
  done
}

reject_lines() {
  local text=$1
  shift
  local line
  for line in "$@"; do
    if grep -qF -- "$line" <<<"$text"; then
      fail "did not expect \"$line\" in:
$text"
    fi
  done
}

work="$WORK_DIR/$1-$$"
rm -rf "$work"
mkdir -p "$work"
trap 'stop_sim; rm -rf "$work"' EXIT
cd "$work"

case "$1" in
list)
  out=$("$SCANIMAGE" -L 2>&1) || fail "scanimage -L failed: $out"
  echo "$out"
  expect_lines "$out" \
    "device \`pmscan:sim:flatbed' is a pmscan simulator (flatbed) flatbed scanner" \
    "device \`pmscan:sim:film' is a pmscan simulator (film) film scanner" \
    "device \`pmscan:sim:feeder,pages=3' is a pmscan simulator (feeder,pages=3) sheetfed scanner"
  # Only what pmscan.conf names: no other model, no USB scanner here.
  reject_lines "$out" "pmscan:sim:classic" "pmscan:usb:"
  ;;

options)
  flatbed=$("$SCANIMAGE" -A -d pmscan:sim:flatbed 2>&1) || fail "scanimage -A failed: $flatbed"
  echo "$flatbed"
  expect_lines "$flatbed" \
    "--mode Lineart|Gray|Color [Color]" \
    "--depth 8|16bit [8]" \
    "--resolution 75|100|150|200|300|400|600|1200dpi [300]" \
    "--preview[=(yes|no)] [no]" \
    "-l 0..215.9mm [0]" \
    "-t 0..296.926mm [0]" \
    "-x 0..215.9mm [215.9]" \
    "-y 0..296.926mm [296.926]" \
    "--analog-gamma 1|2.2|2.5|2.8|3 [2.2]" \
    "--negative[=(yes|no)] [inactive]" \
    "--warmup-timeout 0..3600 (in steps of 1) [60] [advanced]"
  reject_lines "$flatbed" "--source" "--focus" "--eject" "--feed"

  lineart=$("$SCANIMAGE" -A -d pmscan:sim:flatbed --mode Lineart 2>&1) || fail "$lineart"
  expect_lines "$lineart" "--depth 1bit [inactive]" "--negative[=(yes|no)] [no]"

  film=$("$SCANIMAGE" -A -d pmscan:sim:film 2>&1) || fail "scanimage -A failed: $film"
  echo "$film"
  expect_lines "$film" \
    "--resolution 75|150|300|600dpi [300]" \
    "--source Film [Film]" \
    "-x 0..38.1mm [38.1]" \
    "-y 0..152.146mm [152.146]" \
    "--focus -64..127 (in steps of 1) [0]" \
    "--autofocus[=(yes|no)] [no]"
  reject_lines "$film" "--eject" "--feed"
  autofocus=$("$SCANIMAGE" -A -d pmscan:sim:film --autofocus=yes 2>&1) || fail "$autofocus"
  expect_lines "$autofocus" "--focus -64..127 (in steps of 1) [inactive]"

  feeder=$("$SCANIMAGE" -A -d "pmscan:sim:feeder,pages=3" 2>&1) || fail "$feeder"
  echo "$feeder"
  expect_lines "$feeder" "--source Flatbed|ADF [ADF]" "--feed" "--eject" "-y 0..355.6mm [355.6]"
  reject_lines "$feeder" "--focus"
  ;;

compare)
  device=$2 format=$3 sane_args=$4 tool_args=$5
  # shellcheck disable=SC2086 # the argument strings are word lists
  "$SCANIMAGE" -d "pmscan:$device" $sane_args --format="$format" -o "sane.$format" ||
    fail "scanimage -d pmscan:$device $sane_args --format=$format failed"
  # shellcheck disable=SC2086
  "$PMSCAN_TOOL" scan -d "$device" $tool_args --format "$format" -o "tool.$format" ||
    fail "pmscan scan -d $device $tool_args failed"
  "$IMAGE_COMPARE" "sane.$format" "tool.$format" ||
    fail "scanimage's image differs from the pmscan tool's"
  ;;

batch)
  format=$2
  device="sim:feeder,pages=3"
  set +e
  log=$("$SCANIMAGE" -d "pmscan:$device" --source ADF --resolution 75 --mode Gray -x 200 \
    --batch="sane-%d.$format" --format="$format" 2>&1)
  rc=$?
  set -e
  echo "$log"
  [ "$rc" -eq 0 ] || fail "scanimage --batch ended with status $rc"
  expect_lines "$log" "Scanned page 3." "Document feeder out of documents" \
    "Batch terminated, 3 pages scanned"
  [ ! -e "sane-4.$format" ] || fail "a fourth page was written"
  "$PMSCAN_TOOL" scan -d "$device" -r 75 --mode gray -x 200 --batch -o "tool-%d.$format" \
    --format "$format" || fail "pmscan scan --batch failed"
  for page in 1 2 3; do
    "$IMAGE_COMPARE" "sane-$page.$format" "tool-$page.$format" ||
      fail "page $page differs from the pmscan tool's"
  done
  ;;

bundled)
  # The SANE tree holds SANE's network backends and no hardware backend.
  [ -d "${SANE_TREE:-}/lib/sane" ] || fail "no SANE tree at ${SANE_TREE:-} (run scripts/setup)"
  others=$(find "$SANE_TREE" -name 'libsane-*' ! -name 'libsane-net.so.1' ! -name 'libsane-airscan.so.1')
  [ -z "$others" ] || fail "the SANE tree holds other backends:
$others"
  ;;

scanadf)
  [ -x "${SCANADF:-}" ] || fail "scanadf not found (scripts/setup makes the SANE tree)"
  set +e
  log=$("$SCANADF" -d "pmscan:sim:feeder,pages=3" -o "page-%d.pnm" --resolution 75 -x 40 -y 30 2>&1)
  rc=$?
  set -e
  echo "$log"
  [ "$rc" -eq 0 ] || fail "scanadf ended with status $rc"
  for page in 1 2 3; do
    [ "$(head -c 2 "page-$page.pnm")" = P6 ] || fail "page $page was not written"
  done
  [ ! -e page-4.pnm ] || fail "a fourth page was written"
  ;;

scanadf_flatbed)
  # scanadf starts page after page without a cancel; on the bed the first
  # page is the last (bounded: before the fix it never ended).
  [ -x "${SCANADF:-}" ] || fail "scanadf not found (scripts/setup makes the SANE tree)"
  set +e
  log=$(timeout 60 "$SCANADF" -d "pmscan:sim:flatbed" -o "flat-%d.pnm" --resolution 75 -x 40 \
    -y 30 2>&1)
  rc=$?
  set -e
  echo "$log"
  [ "$rc" -eq 0 ] || fail "scanadf ended with status $rc"
  [ "$(head -c 2 flat-1.pnm)" = P6 ] || fail "the page was not written"
  [ ! -e flat-2.pnm ] || fail "a second page was written"
  ;;

sigint)
  # The scanner warms up at its first start: sane_start waits (for real,
  # as for any scanner but the built-in simulator) until the interrupt.
  serve_sim "$work/scanner.sock" flatbed,warmup=1
  make_config "$work/conf" pmscan "unix $work/scanner.sock\n"
  export SANE_CONFIG_DIR=$work/conf SANE_DEBUG_PMSCAN=2
  mkfifo "$work/err"
  "$SCANIMAGE" -d "pmscan:unix:$work/scanner.sock" --resolution 75 -x 40 -y 30 \
    >cancelled.pnm 2>"$work/err" &
  pid=$!
  exec 3<"$work/err"
  log=
  while IFS= read -r -t 30 line <&3; do
    log+="$line"$'\n'
    if [[ $line == *"warming up; asking again"* ]]; then
      kill -INT "$pid"
      break
    fi
  done
  # The rest until scanimage ends (bounded: it must end soon after the interrupt).
  ended=0
  while :; do
    IFS= read -r -t 30 line <&3 || {
      ended=$?
      break
    }
    log+="$line"$'\n'
  done
  exec 3<&-
  if [ "$ended" -gt 128 ]; then # read timed out: scanimage still runs
    kill -KILL "$pid"
    fail "scanimage did not end after the interrupt:
$log"
  fi
  set +e
  wait "$pid"
  rc=$?
  set -e
  echo "$log"
  expect_lines "$log" "warming up; asking again" "sane_start: Operation was canceled"
  [ "$rc" -ne 0 ] || fail "the interrupted scanimage ended with status 0"
  reject_lines "$log" "Error during device I/O"
  # The scanner serves the next client a whole scan.
  "$SCANIMAGE" -d "pmscan:unix:$work/scanner.sock" --resolution 75 -x 40 -y 30 --format=pnm \
    -o after.pnm || fail "the scan after the interrupt failed"
  if [ "$(head -c 2 after.pnm)" != P6 ] || ! grep -aq "^118 89$" after.pnm; then
    fail "the scan after the interrupt is not whole"
  fi
  ;;

saned)
  [ -x "${SANED:-}" ] || fail "saned not found (scripts/setup makes the SANE tree)"
  # The server: saned in inetd mode (one process per connection) with a
  # configuration that names some devices; the client: scanimage through
  # the net backend.
  serve_sim "$work/named.sock" flatbed
  make_config "$work/server" pmscan \
    "usb\nsim flatbed\nunix $work/named.sock\nusb 0x1234:0x5678\n"
  : >"$work/server/saned.conf" # loopback clients are always let in
  make_config "$work/client" net ""
  echo 127.0.0.1 >"$work/client/net.conf"
  clients=12
  mkfifo "$work/port"
  SANE_CONFIG_DIR=$work/server "$ACCEPT_SANED" "$clients" "$SANED" >"$work/port" &
  inetd_pid=$!
  IFS= read -r -t 20 port <"$work/port" || fail "no port from the test's inetd"
  # (The client runs only SANE's own code: its leaks are not this test's.)
  remote() {
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
      SANE_CONFIG_DIR=$work/client PMSCAN_TEST_SANED_PORT=$port \
      LD_PRELOAD="${LD_PRELOAD:+$LD_PRELOAD:}$NET_PORT_SHIM" "$SCANIMAGE" "$@"
  }
  # Unnamed devices of every kind: refused, whatever the name.
  # (A bare "usb" line names no scanner.)
  for device in usb:1d6b:0002 usb:dead:beef sim:classic "sim:flatbed,warmup=1" \
    "unix:$work/elsewhere.sock" tcp:127.0.0.1:9; do
    set +e
    out=$(remote -d "net:127.0.0.1:pmscan:$device" --format=pnm 2>&1 >/dev/null)
    rc=$?
    set -e
    [ "$rc" -ne 0 ] || fail "remote open of $device succeeded"
    expect_lines "$out" "Access to resource has been denied"
  done
  # Named ones scan.
  for device in sim:flatbed "unix:$work/named.sock"; do
    remote -d "net:127.0.0.1:pmscan:$device" --resolution 75 -x 40 -y 30 --format=pnm \
      -o remote.pnm || fail "remote scan of $device failed"
    [ "$(head -c 2 remote.pnm)" = P6 ] || fail "remote scan of $device wrote no image"
  done
  ;;

fifo_config)
  mkdir conf
  echo pmscan >conf/dll.conf
  mkfifo conf/pmscan.conf
  set +e
  out=$(SANE_CONFIG_DIR=$PWD/conf timeout 20 "$SCANIMAGE" -L 2>&1)
  rc=$?
  set -e
  echo "$out"
  [ "$rc" -eq 0 ] || fail "scanimage -L ended with status $rc"
  reject_lines "$out" "pmscan:"
  ;;

killed)
  # The socket scanner keeps its state when scanimage dies, as a real one
  # does when its host dies: the next scanimage's open finds it where the
  # killed one left it. Reads of nothing fail at once (--count-waits); their
  # trace lines say what the hardware would have waited.
  config=flatbed,blocklines=8
  area=(--mode Gray --resolution 75 -x 40 -y 30 --format=pnm)
  traced_sim() { # $1: trace file; the rest: more pmscan-sim options
    local trace=$1
    shift
    rm -f "$work/killed.sock" "$work/listening"
    mkfifo "$work/listening"
    "$PMSCAN_SIM" --unix "$work/killed.sock" --trace --count-waits "$@" "$config" \
      >"$work/listening" 2>"$trace" &
    sim_pid=$!
    local line
    IFS= read -r -t 20 line <"$work/listening" || fail "pmscan-sim did not start"
  }
  make_config "$work/conf" pmscan "unix $work/killed.sock\n"
  export SANE_CONFIG_DIR=$work/conf
  device="pmscan:unix:$work/killed.sock"
  # The reference image and the transfers of a whole scan.
  traced_sim "$work/clean.trace"
  "$SCANIMAGE" -d "$device" "${area[@]}" -o clean.pnm || fail "the clean scan failed"
  stop_sim
  mapfile -t transfers < <(sed -n 's/^pmscan-sim: \([WR] \)/\1/p' "$work/clean.trace")
  header=0 resolution=0
  for i in "${!transfers[@]}"; do
    [[ ${transfers[i]} == "R 6 -> 02 "* ]] && header=$((header + 1)) && [ "$header" = 3 ] &&
      third=$((i + 1))
    [ "${transfers[i]}" = "W 1B 52" ] && resolution=$((i + 1))
  done
  if [ -z "${third:-}" ] || [ "$resolution" = 0 ]; then
    fail "no third block or resolution in the scan"
  fi
  # (where scanimage died, transfers served, the next open's waits)
  cases=("in a block's data|$third|"
    "between a block and its reply|$((third + 1))|"
    # The reset lands in the resolution's words: the one read of nothing,
    # where the scanner owes no answer (the socket's default timeout).
    "in a parameter block|$((resolution + 1))|10000")
  for c in "${cases[@]}"; do
    IFS='|' read -r where served waits <<<"$c"
    traced_sim "$work/killed.trace" --hold-after "$served"
    "$SCANIMAGE" -d "$device" "${area[@]}" -o cut.pnm 2>/dev/null &
    pid=$!
    for _ in $(seq 2000); do
      grep -q "holding after" "$work/killed.trace" && break
      sleep 0.01
    done
    grep -q "holding after $served transfers" "$work/killed.trace" ||
      fail "$where: the scanner was never held"
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    "$SCANIMAGE" -d "$device" "${area[@]}" -o next.pnm || fail "$where: the next scan failed"
    stop_sim
    "$IMAGE_COMPARE" next.pnm clean.pnm || fail "$where: the next image differs from a clean one"
    # The waits of the second client (the next scanimage) only.
    got=$(awk '/client connected/ { n++ } n == 2 && match($0, /waiting [0-9]+ ms/) {
      print substr($0, RSTART + 8, RLENGTH - 11) }' "$work/killed.trace" | paste -sd ' ')
    [ "$got" = "$waits" ] || fail "$where: the next open waited \"$got\" ms, expected \"$waits\""
    echo "$where: next scan whole, waits \"$got\""
  done
  ;;

*)
  fail "unknown test $1"
  ;;
esac
echo "PASS: $*"
