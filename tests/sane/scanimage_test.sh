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
trap 'rm -rf "$work"' EXIT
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

*)
  fail "unknown test $1"
  ;;
esac
echo "PASS: $*"
