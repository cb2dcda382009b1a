# Sourced by scripts/setup before the package lists are installed.
# The SANE backend needs SANE's dll loader (libsane.so.1), its headers and
# scanimage, but none of the hardware backends Debian bundles with them: the
# project carries no other scanner drivers. A dpkg path exclusion keeps their
# modules, configuration files and manual pages off the disk; this
# project's own backend package stays installable.
# Idempotent: rewrites the exclusion file only when it differs, and
# reinstalls libsane1 only when backend modules from an install made before
# the exclusion are still present (files a package owns are never deleted by
# hand; a reinstall with the exclusion active drops them).
# shellcheck shell=bash
pmscan_sane_exclude=/etc/dpkg/dpkg.cfg.d/pmscan-no-sane-backends
pmscan_sane_rules='# SANE from Debian without its hardware backends (pmscan).
path-exclude=/usr/lib/x86_64-linux-gnu/sane/*
path-exclude=/etc/sane.d/*.conf
path-include=/etc/sane.d/dll.conf
path-include=/etc/sane.d/saned.conf
path-exclude=/etc/sane.d/dll.d/*
path-exclude=/usr/share/sane/*
path-exclude=/usr/share/man/man5/sane-*
path-include=/usr/share/man/man5/sane-dll.5*
path-exclude=/usr/share/man/*/man5/sane-*
path-include=/usr/lib/x86_64-linux-gnu/sane/libsane-pmscan.so*
path-include=/etc/sane.d/pmscan.conf
path-include=/etc/sane.d/dll.d/pmscan'
if [ "$(cat "$pmscan_sane_exclude" 2>/dev/null || true)" != "$pmscan_sane_rules" ]; then
  echo "setup: keeping SANE's bundled hardware backends out ($pmscan_sane_exclude)"
  printf '%s\n' "$pmscan_sane_rules" | as_root tee "$pmscan_sane_exclude" >/dev/null
fi
# dpkg lists excluded paths too, so look for them on the disk.
if dpkg-query -L libsane1 2>/dev/null | grep '^/usr/lib/x86_64-linux-gnu/sane/.' |
  xargs -r ls -d 2>/dev/null | grep -q .; then
  echo "setup: reinstalling libsane1 without its bundled hardware backends"
  as_root apt-get -o DPkg::Lock::Timeout=900 update -qq
  as_root apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends --reinstall libsane1 libsane-common >/dev/null
fi
unset pmscan_sane_exclude pmscan_sane_rules
