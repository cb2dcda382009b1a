# Sourced by scripts/setup before the package lists are installed.
# 32-bit Wine (wine32:i386) needs the i386 architecture and its package
# lists. Idempotent: does nothing when the architecture is already known.
# shellcheck shell=bash
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup: adding the i386 architecture for 32-bit Wine"
  as_root dpkg --add-architecture i386
  as_root apt-get -o DPkg::Lock::Timeout=900 update -qq
fi
