#!/usr/bin/env bash
# Runs the commands of README.md and docs/*.md exactly as written: every
# ```sh block, in order, in one shell from the top of the checkout, as a
# newcomer types them. The checkout is seen through an overlay in a mount
# namespace of this test's own, so what the commands write (images, builds,
# configuration) lands in a scratch directory and the real tree stays as it
# was.
#
# A block that cannot run here carries a mark on the line above it, which
# this script checks:
#   <!-- not run here: REASON -->   REASON says why (several words)
#   <!-- run by leg NN-NAME -->      scripts/test.d/NN-NAME exists and runs it
#   <!-- installs: REASON -->        run with DESTDIR set to a scratch
#                                    directory, which must then hold files
#   <!-- file: NAME -->              (above a block of another language) the
#                                    block is written to NAME before the
#                                    commands run
#
#   run_docs.sh ROOT [marks]   "marks" checks the marks only (no root needed)
set -euo pipefail
root=${1:?usage: run_docs.sh ROOT [marks]}
mode=${2:-run}
cd "$root"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

scratch=$(mktemp -d /tmp/pmscan-docs-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
script=$scratch/commands.sh
files=$scratch/files
mkdir -p "$files"

{
  echo 'set -euo pipefail'
  echo "cd '$root'"
} >"$script"

blocks=0 ran=0
# One pass per document: blocks with their marks into the script.
for doc in README.md docs/*.md; do
  [ -f "$doc" ] || continue
  mark= fence= start=0 body= n=0
  while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    if [ -n "$fence" ]; then
      if [ "$line" = '```' ]; then
        blocks=$((blocks + 1))
        case "$fence:$mark" in
          sh:"not run here: "*)
            reason=${mark#not run here: }
            [ "$(wc -w <<<"$reason")" -ge 3 ] || fail "$doc:$start: the reason '$reason' says too little"
            ;;
          sh:"run by leg "*)
            leg=${mark#run by leg }
            [ -x "scripts/test.d/$leg" ] || fail "$doc:$start: no leg scripts/test.d/$leg"
            ;;
          sh:"installs: "*)
            ran=$((ran + 1))
            {
              echo "echo '=== $doc:$start (DESTDIR)'"
              echo "export DESTDIR=$scratch/destdir-$doc-$start"
              printf '%s' "$body"
              echo "[ -n \"\$(find \"\$DESTDIR\" -type f | head -1)\" ] || { echo '$doc:$start: nothing installed below DESTDIR'; exit 1; }"
              echo 'unset DESTDIR'
            } >>"$script"
            ;;
          sh:)
            ran=$((ran + 1))
            {
              echo "echo '=== $doc:$start'"
              printf '%s' "$body"
            } >>"$script"
            ;;
          *:"file: "*)
            name=${mark#file: }
            printf '%s' "$body" >"$files/$name"
            echo "cp '$files/$name' '$name'" >>"$script"
            ;;
          sh:*) fail "$doc:$start: unknown mark '$mark'" ;;
          *) ;; # other languages without a file mark are not commands
        esac
        fence= mark= body=
      else
        body+="$line"$'\n'
      fi
      continue
    fi
    case "$line" in
      '```'?*)
        fence=${line#'```'}
        start=$n
        ;;
      '<!-- '*' -->') mark=${line#'<!-- '} mark=${mark%' -->'} ;;
      '') ;;
      *) mark= ;;
    esac
  done <"$doc"
  [ -z "$fence" ] || fail "$doc:$start: a block that never ends"
done
echo "docs: $blocks blocks, $ran to run, every other one marked with its reason"
[ "$mode" = marks ] && exit 0

if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "*** SKIPPED: running the commands needs root (a mount namespace with an overlay of the checkout)"
  exit 77
fi
# The overlay's upper layer on a tmpfs of the namespace's own.
mkdir "$scratch/layer"
timeout 1800 unshare -m bash -c '
  set -e
  mount -t tmpfs pmscan-docs "$1"
  mkdir "$1/upper" "$1/work"
  mount -t overlay overlay -o "lowerdir=$2,upperdir=$1/upper,workdir=$1/work" "$2"
  exec bash "$3"
' sh "$scratch/layer" "$root" "$script" || fail "a documented command failed (the last === line above says which block)"
echo "docs: every command ran"
