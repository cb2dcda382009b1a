#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR, checks what landed where, then
# builds a small C consumer against the staged files only, once with
# pkg-config and once with find_package(pmscan), and runs both against the
# installed library with the simulated scanner.
#   install_test.sh BUILD_DIR WORK_DIR CONSUMER_SRC SIM_LIB SIM_HEADER_DIR
#                   CHECK_EXPORTS PREFIX LIBDIR INCLUDEDIR BINDIR C_COMPILER
#                   GENERATOR EXTRA_FLAGS FILE...
# PREFIX, LIBDIR, INCLUDEDIR and BINDIR are the absolute install directories;
# every
# FILE is an absolute installed path that must exist below DESTDIR.
set -euo pipefail
build=$1 work=$2 consumer=$3 simlib=$4 simheaders=$5 check_exports=$6
prefix=$7 libdir=$8 includedir=$9 bindir=${10} cc=${11} generator=${12} extra=${13}
shift 13

fail() {
  echo "install test: FAIL: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
dest=$work/destdir
DESTDIR=$dest cmake --install "$build" >"$work/install.log" || {
  cat "$work/install.log"
  fail "cmake --install"
}

for file in "$@"; do
  [ -e "$dest$file" ] || fail "not installed: $file"
done
echo "install test: ${#} expected files installed"

# The library: real file, SONAME link and development link.
lib=$dest$libdir
[ -f "$lib/libpmscan.so.1.0.0" ] && [ ! -L "$lib/libpmscan.so.1.0.0" ] ||
  fail "libpmscan.so.1.0.0 is not a regular file"
[ "$(readlink "$lib/libpmscan.so.1")" = libpmscan.so.1.0.0 ] || fail "libpmscan.so.1 link"
[ "$(readlink "$lib/libpmscan.so")" = libpmscan.so.1 ] || fail "libpmscan.so link"
soname=$(readelf -d "$lib/libpmscan.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libpmscan.so.1 ] || fail "SONAME is '$soname'"
[ -f "$dest$includedir/pmscan/pmscan.h" ] || fail "header not installed"
"$check_exports" "$lib/libpmscan.so.1.0.0" || fail "installed library exports"

# Only the staged header and library may be seen, and the simulator's header
# sits alone so that the source tree's include directory stays out of reach.
mkdir -p "$work/simheaders"
cp "$simheaders/pmscan_sim.h" "$work/simheaders/"
export PMSCAN_WINDOWS_DIR=$work/settings
mkdir -p "$PMSCAN_WINDOWS_DIR"
unset PMSCAN_TRACE PMSCAN_DEBUG_OUTPUT
read -r -a flags <<<"$extra"

resolves_staged() { # NAME FILE
  local deps
  deps=$(LD_LIBRARY_PATH=$lib ldd "$2")
  grep -q "libpmscan.so.1 => $lib/libpmscan.so.1" <<<"$deps" ||
    fail "$1: libpmscan.so.1 does not resolve into the staged libdir:"$'\n'"$deps"
}

# The installed tool and backend reach the installed library.
tool=$dest$bindir/pmscan
if [ -e "$tool" ]; then
  resolves_staged pmscan "$tool"
  LD_LIBRARY_PATH=$lib "$tool" info -d sim:flatbed >"$work/tool-info.out" 2>&1 &&
    grep -q '^command level: *B7' "$work/tool-info.out" || {
    cat "$work/tool-info.out"
    fail "the installed pmscan did not identify the simulated flatbed"
  }
  echo "install test: installed pmscan identifies sim:flatbed"
fi
backend=$(find "$dest" -name libsane-pmscan.so.1 | head -n 1)
[ -z "$backend" ] || resolves_staged "SANE backend" "$backend"

run_consumer() { # NAME PROGRAM
  resolves_staged "$1" "$2"
  LD_LIBRARY_PATH=$lib "$2" >"$work/$1.out" || {
    cat "$work/$1.out"
    fail "$1: the consumer failed"
  }
  echo "install test: $1: $(cat "$work/$1.out")"
}

# 1. pkg-config, with the staged tree as the sysroot.
pc=$(PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$dest \
  PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 \
  pkg-config --cflags --libs pmscan) || fail "pkg-config --cflags --libs pmscan"
read -r -a pcflags <<<"$pc"
# The simulator is a static library: its own dependencies (FreeType for the
# text page) come with it.
read -r -a simdeps <<<"$(pkg-config --libs freetype2)"
"$cc" "${flags[@]}" -Wall -Wextra -Werror -o "$work/consumer-pc" "$consumer/consumer.c" \
  -I"$work/simheaders" "${pcflags[@]}" "$simlib" "${simdeps[@]}" -lstdc++ || fail "pkg-config build ($pc)"
run_consumer pkg-config "$work/consumer-pc"

# 2. A CMake project using find_package(pmscan) from the staged prefix.
cmake -S "$consumer" -B "$work/consumer-cmake" -G "$generator" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$extra -Wall -Wextra -Werror" \
  -DCMAKE_EXE_LINKER_FLAGS="$extra" -DCMAKE_PREFIX_PATH="$dest$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
  -DPMSIM_INCLUDE_DIR="$work/simheaders" -DPMSIM_LIBRARY="$simlib;${simdeps[*]}" \
  >"$work/consumer-cmake.log" 2>&1 || {
  cat "$work/consumer-cmake.log"
  fail "find_package(pmscan) project did not configure"
}
found=$(sed -n 's/^pmscan_DIR:PATH=//p' "$work/consumer-cmake/CMakeCache.txt")
[ "$found" = "$lib/cmake/pmscan" ] || fail "find_package found pmscan in '$found'"
cmake --build "$work/consumer-cmake" >>"$work/consumer-cmake.log" 2>&1 || {
  cat "$work/consumer-cmake.log"
  fail "find_package(pmscan) project did not build"
}
run_consumer find_package "$work/consumer-cmake/consumer"
echo "install test: passed"
