#!/bin/sh
# meson dist's script: the upstream tarball leaves out Debian's packaging,
# which a source package carries in a tarball of its own.
set -eu
rm -rf "$MESON_DIST_ROOT/debian"
