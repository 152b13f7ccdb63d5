#!/bin/sh

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# Installs from Debian's packages what building and testing need.
# Usage: scripts/setup.sh [build|test]   (test includes build)
# Each need is checked by what it gives (a command, a file), not by a package
# name, so that any package that gives it serves (pkgconf for pkg-config).
# With ZSC_SETUP_NO_INSTALL=1 it only names what is missing, as a test wants.
set -eu

# package, then the shell test that it is there
build_needs='
meson                       command -v meson
ninja-build                 command -v ninja
pkg-config                  command -v pkg-config
gcc                         command -v gcc
g++                         command -v g++
libglib2.0-dev              pkg-config --exists glib-2.0 gobject-2.0
libjson-glib-dev            pkg-config --exists json-glib-1.0
python3                     command -v python3
'
# shellcheck disable=SC2016 # the checks run later, in their own shell
test_needs='
python3-pytest              command -v pytest-3
python3-gi                  pytest-3 --noconftest -p gi --version
python3-jsonschema          pytest-3 --noconftest -p jsonschema --version
python3-prometheus-client   pytest-3 --noconftest -p prometheus_client --version
crossbuild-essential-armhf  command -v arm-linux-gnueabihf-g++
pkgconf:armhf               command -v arm-linux-gnueabihf-pkg-config
libglib2.0-dev:armhf        arm-linux-gnueabihf-pkg-config --exists glib-2.0 gobject-2.0
libjson-glib-dev:armhf      arm-linux-gnueabihf-pkg-config --exists json-glib-1.0
libstdc++6:armhf            test -e /usr/lib/arm-linux-gnueabihf/libstdc++.so.6
qemu-user                   command -v qemu-arm
bash-completion             test -e /usr/share/bash-completion/bash_completion
man-db                      command -v man
jq                          command -v jq
nodejs                      command -v node
locales                     test -e /usr/share/i18n/locales/de_DE
valgrind                    command -v valgrind
clang                       command -v clang++
libclang-rt-dev             find "$(clang -print-resource-dir)/lib" -name "libclang_rt.fuzzer*.a" | grep -q .
shellcheck                  command -v shellcheck
pyflakes3                   command -v pyflakes3
build-essential             dpkg-query -W -f="\${Status}" build-essential | grep -q "ok installed"
debhelper                   command -v dh
dpkg-dev                    command -v dpkg-buildpackage
lintian                     command -v lintian
mount                       command -v mount
mmdebstrap                  command -v mmdebstrap
debian-archive-keyring      test -e /usr/share/keyrings/debian-archive-keyring.gpg
sbuild                      command -v sbuild
autopkgtest                 command -v autopkgtest-virt-unshare
uidmap                      command -v newuidmap
ansible-core                command -v ansible-playbook
ansible-lint                command -v ansible-lint
sudo                        command -v sudo
openssh-client              command -v ssh-keygen
openssh-server              test -x /usr/sbin/sshd
prometheus                  command -v promtool && command -v prometheus
prometheus-node-exporter    command -v prometheus-node-exporter
systemd                     command -v systemd-analyze
apt-utils                   command -v apt-ftparchive
devscripts                  command -v wrap-and-sort
reuse                       command -v reuse
qemu-system-arm             command -v qemu-system-arm
debootstrap                 command -v debootstrap
cpio                        command -v cpio
e2fsprogs                   command -v mke2fs && command -v debugfs
'

case "${1:-build}" in
build) needs="$build_needs" ;;
test) needs="$build_needs$test_needs" ;;
*) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac

missing=$(printf '%s\n' "$needs" | while read -r package check; do
    [ -z "$package" ] || timeout --kill-after=5 60 sh -c "$check" >/dev/null 2>&1 </dev/null || printf ' %s' "$package"
done)
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ] || [ "${ZSC_SETUP_NO_INSTALL-}" = 1 ]; then
    echo "setup: missing Debian packages:$missing" >&2
    echo "setup: run as root, or: sudo apt-get install$missing" >&2
    exit 1
fi
case "$missing" in
*:armhf*) dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf ;;
esac
echo "setup: installing$missing" >&2
# No service may start from an install (openssh-server's sshd, Prometheus'
# daemons: the tests run their own); invoke-rc.d asks policy-rc.d, which only
# a machine without its own gets, for the install alone.
if [ ! -e /usr/sbin/policy-rc.d ]; then
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    trap 'exit 1' INT TERM HUP
    printf '#!/bin/sh\n# scripts/setup.sh: no service starts while it installs\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
fi
timeout --kill-after=30 1800 apt-get update -qq
# shellcheck disable=SC2086 # a list of package names
DEBIAN_FRONTEND=noninteractive timeout --kill-after=30 3600 apt-get -o DPkg::Lock::Timeout=900 \
    install -y -qq --no-install-recommends $missing >/dev/null
