#!/bin/sh
# Runs a test program with umockdev's preload library. The library comes
# before the sanitizer runtime in a sanitized build, which then must not
# insist on coming first; the children it starts inherit both.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export ASAN_OPTIONS
exec "${UMOCKDEV_WRAPPER:-umockdev-wrapper}" "$@"
