#!/usr/bin/env bash
# The first scripts/scan on a fresh machine configures the whole project,
# whose other parts (the SANE backend, the server, the tests' tools) may lack
# their packages: it must print no CMake warning about them. Runs the
# script's own configure line in a scratch build directory, with the SANE
# tree missing as it is before scripts/setup makes it, and checks first that
# this configuration does warn at CMake's usual level (else it proves nothing).
#   scan_configure.sh SOURCE-DIR CMAKE
set -euo pipefail
root=$1
cmake_command=$2
line=$(grep -E '^cmake -S "\$root" -B "\$build" ' "$root/scripts/scan") || {
  echo "scripts/scan: no configure line (cmake -S \"\$root\" -B \"\$build\" ...)"
  exit 1
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake() { command "$cmake_command" "$@" -DPMSCAN_SANE_TREE="$scratch/no-sane-tree"; }

build=$scratch/usual
"$cmake_command" -S "$root" -B "$build" -G Ninja -DPMSCAN_SANE_TREE="$scratch/no-sane-tree" \
  >"$scratch/usual.log" 2>&1
if ! grep -q 'CMake Warning' "$scratch/usual.log"; then
  echo "no warning without the SANE tree at CMake's usual level: this check sees nothing"
  exit 1
fi

# As the script runs it: its standard output goes where the line sends it,
# its standard error to the user.
build=$scratch/scan
eval "${line%%>*}" >"$scratch/out.log" 2>"$scratch/err.log"
if grep -iE 'CMake.*Warning' "$scratch/out.log" "$scratch/err.log"; then
  echo "scripts/scan's configure prints the warnings above"
  exit 1
fi
# The user sees standard error, and the output too unless the line discards it.
shown=("$scratch/err.log")
[[ $line == *'>/dev/null'* ]] || shown+=("$scratch/out.log")
if [ "$(cat "${shown[@]}" | wc -l)" -gt 1 ]; then
  echo "scripts/scan's configure prints more than a one-line note:"
  cat "${shown[@]}"
  exit 1
fi
echo "scripts/scan configures without a warning"
