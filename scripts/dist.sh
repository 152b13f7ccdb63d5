#!/bin/sh

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# The release tarball, the same bit for bit from one commit whoever makes it
# and whenever: meson dist's tarball made again with every time the commit's,
# owner and group 0 without names, the names sorted, no symlink.
# Usage: scripts/dist.sh BUILD_DIR [meson dist options...]
#   writes BUILD_DIR/meson-dist/NAME-VERSION.tar.xz and its .sha256sum.
# meson dist also runs this script on its copy of the tree (MESON_DIST_ROOT
# set): the upstream tarball leaves out Debian's packaging, which a source
# package carries in a tarball of its own, and holds files, not links.
set -eu

if [ -n "${MESON_DIST_ROOT-}" ]; then
    rm -rf "$MESON_DIST_ROOT/debian"
    find "$MESON_DIST_ROOT" -type l | while IFS= read -r link; do
        cp --remove-destination "$(readlink -f "$link")" "$link"
    done
    exit 0
fi

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [meson dist options...]" >&2; exit 2; }
build=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
epoch=$(git -C "$root" log -1 --format=%ct HEAD)
meson dist -C "$build" --formats xztar "$@"
dist=$build/meson-dist
tarball=$(find "$dist" -maxdepth 1 -name '*.tar.xz')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -C "$work" -xf "$tarball"
top=$(basename "$tarball" .tar.xz)
# The modes as git gives them whatever the umask; xz on one thread, whose
# output does not depend on the machine's cores.
(cd "$work" && tar --create --sort=name --format=gnu --mtime="@$epoch" \
    --owner=0 --group=0 --numeric-owner --mode=a+rX,u+w,go-w "$top") |
    xz -6 --threads=1 >"$tarball.new"
mv "$tarball.new" "$tarball"
(cd "$dist" && sha256sum "$top.tar.xz" >"$top.tar.xz.sha256sum")
echo "$tarball"
