#!/usr/bin/env bash
# Checks that every include in src/ points down the layers (or within its own
# layer): the build enforces this through each layer's include path, and this
# check also catches relative paths ("../") that would get around it. Also
# that host-side code includes none of the library's internal headers.
# Usage: check_layers.sh <source root>
set -eu
src=${1:?usage: check_layers.sh <source root>}/src

# The allowed edges, as src/CMakeLists.txt writes them once (its
# PMSCAN_LAYER_EDGES table: "layer: the layers it uses directly").
edges=$(sed -n '/^set(PMSCAN_LAYER_EDGES/,/)/p' "$src/CMakeLists.txt" |
  sed -n 's/^[[:space:]]*"\([a-z_]*\):[[:space:]]*\([^"]*\)".*/\1:\2/p')
if [ -z "$edges" ]; then
  echo "no PMSCAN_LAYER_EDGES table in src/CMakeLists.txt"
  exit 1
fi
uses_of() {
  printf '%s\n' "$edges" | sed -n "s/^$1://p"
}

# The layers a layer may include: itself, the public header, and every layer
# it uses directly or through another (a leaf: none at all).
allowed() {
  local direct
  direct=$(uses_of "$1")
  printf '%s\n' "$edges" | grep -q "^$1:" || return 0
  if [ "$direct" = leaf ]; then
    echo "-"
    return
  fi
  local seen=" $1 " todo="$direct" next layer
  while [ -n "${todo// /}" ]; do
    next=
    for layer in $todo; do
      case $seen in *" $layer "*) continue ;; esac
      seen="$seen$layer "
      [ "$(uses_of "$layer")" = leaf ] || next="$next $(uses_of "$layer")"
    done
    todo=$next
  done
  echo "pmscan$seen"
}

# The layer of a path below src/ (a file, or the target of an include).
layer_of() {
  case $1 in
    frame/exports/*) echo exports ;;
    control/raw_line.h) echo raw_line ;;
    pmscan/*) echo pmscan ;;
    */*) echo "${1%%/*}" ;;
    *) echo none ;;
  esac
}

bad=0
while IFS= read -r file; do
  rel=${file#"$src"/}
  from=$(layer_of "$rel")
  ok=$(allowed "$from")
  if [ -z "$ok" ]; then
    echo "$rel: not in a known layer"
    bad=1
    continue
  fi
  while IFS=: read -r line target; do
    to=$(layer_of "$target")
    case $target in
      *..*) to=relative ;;
    esac
    case " $ok " in
      *" $to "*) ;;
      *)
        echo "$rel:$line: includes \"$target\" ($from may not use $to)"
        bad=1
        ;;
    esac
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
    sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/')
done < <(find "$src" -name '*.cpp' -o -name '*.h' | sort)

# Host-side code reaches the library through include/pmscan/pmscan.h alone;
# the internal benchmark (bench/internal/) is the one exception.
root=${src%/src}
layer_dirs=$(printf '%s\n' "$edges" | cut -d: -f1 | grep -v '^raw_line$' | sed 's/^exports$/frame/' |
  sort -u | paste -sd'|')
while IFS=: read -r file line target; do
  echo "${file#"$root"/}:$line: includes \"$target\" of the library's internals"
  bad=1
done < <(for dir in sim tools sane server bench fuzz windows common; do
  [ -d "$root/$dir" ] || continue
  find "$root/$dir" \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -not -path "$root/bench/internal/*"
done | sort | xargs -r grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($layer_dirs)/" |
  sed 's/^\([^:]*\):\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2:\3/')

if [ "$bad" -ne 0 ]; then
  echo "includes that point up a layer (allowed edges: src/CMakeLists.txt)"
  exit 1
fi
echo "layers: every include of src/ points down, and host-side code uses pmscan.h"
