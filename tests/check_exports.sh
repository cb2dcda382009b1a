#!/usr/bin/env bash
# Lists the dynamic symbols the library defines and compares them with the
# documented set.
set -eu
expected="DllMain PMAbortScan PMAcquireImage PMCloseScanner PMEject PMEnableOption PMFeed
PMGetExtStatus PMGetExtStatusNoE PMGetOptionStatus PMGetScanError PMInitAcquire PMOpenScanner
PMReset PMSendParamE PMSetFocus PMSetImageSize PMSetPixelType pmscan_set_debug_output_hook
pmscan_set_execution_state_hook pmscan_set_log_factory pmscan_set_repaint_hook
pmscan_set_sleep_hook"
actual=$(nm -D --defined-only "$1" | awk '$2 ~ /^[TW]$/ {print $3}' | sed 's/@.*//' | sort -u)
want=$(printf '%s\n' $expected | sort -u)
if [ "$actual" != "$want" ]; then
  echo "exported symbols differ from the documented set:"
  diff <(printf '%s\n' "$want") <(printf '%s\n' "$actual") 2>/dev/null || {
    echo "expected:"; printf '%s\n' "$want"; echo "actual:"; printf '%s\n' "$actual"; }
  exit 1
fi
echo "exports: $(printf '%s\n' "$actual" | wc -l) symbols as documented"
