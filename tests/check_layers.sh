#!/usr/bin/env bash
# Checks that every include in src/ points down the layers (or within its own
# layer): the build enforces this through each layer's include path, and this
# check also catches relative paths ("../") that would get around it.
# Usage: check_layers.sh <source root>
set -eu
src=${1:?usage: check_layers.sh <source root>}/src

# The layers each layer may include, itself and the public header first.
allowed() {
  case $1 in
    raw_line) echo "-" ;; # a leaf: no header of the library
    platform) echo "pmscan platform" ;;
    frame) echo "pmscan frame platform" ;;
    convert) echo "pmscan convert raw_line frame platform" ;;
    assembly) echo "pmscan assembly convert raw_line frame platform" ;;
    transport) echo "pmscan transport frame platform" ;;
    protocol) echo "pmscan protocol transport assembly convert raw_line frame platform" ;;
    control) echo "pmscan control protocol transport assembly convert raw_line frame platform" ;;
    exports) echo "pmscan exports control protocol transport assembly convert raw_line frame platform" ;;
  esac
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

if [ "$bad" -ne 0 ]; then
  echo "includes that point up a layer (allowed edges: src/CMakeLists.txt)"
  exit 1
fi
echo "layers: every include of src/ points down"
