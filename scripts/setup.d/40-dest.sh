# Sourced by scripts/setup before the package lists are installed.
# The destinations' transfer tests run real servers (exim4, Apache, sshd)
# from a tree of the project's own (scripts/dest-tree): installing their
# packages would start system services on this machine.
# shellcheck shell=bash
# shellcheck disable=SC2154 # $here: scripts/setup's directory
"$here/dest-tree"
