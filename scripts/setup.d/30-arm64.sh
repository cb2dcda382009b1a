# Sourced by scripts/setup before the package lists are installed.
# The arm64 cross build links against Debian's arm64 libraries (multiarch),
# which need the arm64 architecture and its package lists. Idempotent: does
# nothing when the architecture is already known.
# shellcheck shell=bash
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "setup: adding the arm64 architecture for the arm64 cross build"
  as_root dpkg --add-architecture arm64
  as_root apt-get -o DPkg::Lock::Timeout=900 update -qq
fi
