#!/bin/sh
# Each page's sections in the order man-pages(7) gives them, none filed under
# another (an exit status under ENVIRONMENT), and SEE ALSO naming the pages
# given after the page.
#   check_sections.sh PAGE [SEE-ALSO-ENTRY...]
set -eu
page=$1
shift
order="NAME SYNOPSIS CONFIGURATION DESCRIPTION OPTIONS EXIT_STATUS RETURN_VALUE ERRORS
ENVIRONMENT FILES ATTRIBUTES VERSIONS STANDARDS HISTORY NOTES CAVEATS BUGS EXAMPLES
AUTHORS REPORTING_BUGS COPYRIGHT SEE_ALSO"
last=0
for section in $(sed -n 's/^\.SH //p' "$page" | tr -d '"' | tr ' ' '_'); do
  rank=0 i=0
  for known in $order; do
    i=$((i + 1))
    [ "$known" = "$section" ] && rank=$i
  done
  # A section of the page's own (DEVICE NAMES, BATCHES) sits among the
  # others; only the standard ones have a place.
  [ "$rank" -eq 0 ] && continue
  if [ "$rank" -lt "$last" ]; then
    echo "$page: $section comes after a section it should precede"
    exit 1
  fi
  last=$rank
done
if grep -q '^\.SS "Exit status' "$page"; then
  echo "$page: the exit status is a subsection, not EXIT STATUS"
  exit 1
fi
see_also=$(sed -n '/^\.SH "\{0,1\}SEE ALSO/,$p' "$page")
for entry in "$@"; do
  printf '%s\n' "$see_also" | grep -qF "$entry" || {
    echo "$page: SEE ALSO lacks $entry"
    exit 1
  }
done
echo "$page: sections in order"
