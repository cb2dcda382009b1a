#!/bin/sh
# A program's help as help2man reads it, for the manual pages: "usage:" as
# help2man knows it, option descriptions continued on lines of their own
# joined to the option, example lines one to a paragraph, and for a program
# with subcommands the options of each command that has any, under a heading
# of their own.
#   help_text.sh PROGRAM --help | --version
set -eu
prog=$1
shift
case "${1:-}" in
--version) exec "$prog" --version ;;
esac

tidy() {
  awk '
    { sub(/^usage:/, "Usage:"); sub(/ TEXT:\{[^}]*\}/, " NAME") }
    /^[^ ].*:$/ { examples = /^Examples:$/ }
    /^                    / && held ~ /^ +-/ {
      line = $0; sub(/^ +/, "", line)
      sep = held ~ /^ +-[^ ]+( [^ ]+)?$/ ? "    " : (held ~ /[:;,]$/ ? " " : "; ")
      held = held sep line; next
    }
    { if (have) print held; held = $0; have = 1 }
    examples && /^ / { print held; print ""; have = 0 }
    END { if (have) print held }'
}

"$prog" --help | tidy
commands=$("$prog" --help | awk '/^Subcommands:/ { on = 1; next } on && NF == 0 { exit } on { print $1 }')
for cmd in $commands; do
  "$prog" "$cmd" --help | awk -v cmd="$cmd" '
    NR == 1 || /^Usage:/ || /^(Options|Positionals):$/ || /-h,--help/ || NF == 0 { next }
    /^The options before the command/ { next } # the page lists those once
    !done { printf "\nOptions of %s:\n", cmd; done = 1 }
    { print }' | tidy
done
