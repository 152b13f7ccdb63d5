#!/bin/sh
# Installs from Debian's packages what building and testing need.
# Usage: scripts/setup.sh [build|test]   (test includes build)
set -eu

build_pkgs="meson ninja-build pkg-config gcc g++ libglib2.0-dev python3"
test_pkgs="python3-pytest python3-gi crossbuild-essential-armhf libglib2.0-dev:armhf libstdc++6:armhf pkgconf:armhf qemu-user bash-completion man-db valgrind clang libclang-rt-dev shellcheck pyflakes3 debhelper dpkg-dev lintian mmdebstrap"

case "${1:-build}" in
build) want="$build_pkgs" ;;
test) want="$build_pkgs $test_pkgs" ;;
*) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac

installed() {
    dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q '^install ok installed$'
}

missing=""
for p in $want; do
    installed "$p" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
    echo "setup: missing Debian packages:$missing" >&2
    echo "setup: run as root, or: sudo apt-get install$missing" >&2
    exit 1
fi
case "$missing" in
*:armhf*) dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf ;;
esac
echo "setup: installing$missing" >&2
apt-get update -qq
# shellcheck disable=SC2086 # a list of package names
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
