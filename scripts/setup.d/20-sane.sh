# Sourced by scripts/setup before the package lists are installed.
# The SANE backend's build and tests need SANE's headers, its dll loader
# (libsane.so.1), frontends and network backends, but none of the hardware
# backends Debian bundles with them: scripts/sane-tree unpacks just those
# parts into build/sane-tree, a tree of the project's own, and nothing of
# SANE is installed into the system (the libraries they link are listed in
# packages.d/sane.txt).
# shellcheck shell=bash
# shellcheck disable=SC2154 # $here: scripts/setup's directory
"$here/sane-tree"

# An earlier version of this set-up kept SANE's backends off the system with
# a dpkg path exclusion. The file is the user's now and stays; say once how
# to undo it.
pmscan_sane_exclude=/etc/dpkg/dpkg.cfg.d/pmscan-no-sane-backends
pmscan_sane_noted=$here/../build/.sane-exclusion-noted
if [ -e "$pmscan_sane_exclude" ] && [ ! -e "$pmscan_sane_noted" ]; then
  cat <<MSG
setup: $pmscan_sane_exclude (written by an earlier pmscan set-up) keeps
setup: SANE's scanner backends off this system; pmscan no longer needs it. To
setup: get the backends back:
setup:   sudo rm $pmscan_sane_exclude
setup:   sudo apt-get install --reinstall libsane1 libsane-common
MSG
  mkdir -p "$(dirname "$pmscan_sane_noted")" && : >"$pmscan_sane_noted"
fi
unset pmscan_sane_exclude pmscan_sane_noted
