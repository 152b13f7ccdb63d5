#!/bin/sh

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# The device image's first boot, run as its init by scripts/device-vm.sh:
# debootstrap's second stage, then what a device maker adds (libzem1, the
# device's packages, the demo service file, an operator (ops) who may become
# root, the network); it powers the machine off, saying "zsc-firstboot:
# done" on the console once all went well.
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root DEBIAN_FRONTEND=noninteractive
image=/root/image
# Where the stand-in's library finds the service it answers for.
service=/var/lib/zem-stream/service.gv

# mounts: what the system's programs need; debootstrap's second stage
# unmounts what it found mounted when it ends.
mounts() {
    [ -e /proc/self ] || mount -t proc proc /proc
    [ -e /sys/kernel ] || mount -t sysfs sysfs /sys
    grep -q '^devtmpfs /dev ' /proc/mounts || mount -t devtmpfs devtmpfs /dev
    mkdir -p /dev/pts /run
    grep -q '^devpts /dev/pts ' /proc/mounts || mount -t devpts devpts /dev/pts
}
off() {
    mounts
    sync
    mount -o remount,ro / 2>/dev/null
    echo o >/proc/sysrq-trigger
    sleep 600
}
fail() {
    echo "zsc-firstboot: failed: $*"
    off
}

mounts
mount -t tmpfs tmpfs /run
mount -o remount,rw /

/debootstrap/debootstrap --second-stage || fail "debootstrap --second-stage"
mounts

echo device >/etc/hostname
printf '127.0.0.1 localhost\n127.0.1.1 device\n' >/etc/hosts
echo 'LABEL=root / ext4 errors=remount-ro 0 1' >/etc/fstab
printf '[Match]\nName=en* eth*\n\n[Network]\nDHCP=yes\n' >/etc/systemd/network/20-wired.network
systemctl enable systemd-networkd.service || fail "systemd-networkd"

# The stand-in's library answers from a service file: the demo's, at a
# path given to every login and to the metrics' unit.
{ mkdir -p "${service%/*}" && cp "$image/demo.gv" "$service"; } || fail "the service file"
echo "ZEM_SERVICE=$service" >>/etc/environment
mkdir -p /etc/systemd/system/zem-stream-metrics.service.d
printf '[Service]\nEnvironmentFile=/etc/environment\n' \
    >/etc/systemd/system/zem-stream-metrics.service.d/libzem.conf

dpkg -i "$image"/libzem1.deb || fail "libzem1"
dpkg -i "$image"/zem-stream-ctrl_*.deb "$image"/zem-stream-query_*.deb || fail "the device's packages"

# The operator's account (Debian has a group named operator already).
useradd --create-home --user-group --shell /bin/bash ops || fail "the operator"
install -d -m 700 -o ops -g ops /home/ops/.ssh
install -m 600 -o ops -g ops "$image/ops.pub" /home/ops/.ssh/authorized_keys
printf 'ops ALL=(ALL:ALL) NOPASSWD: ALL\nDefaults:ops env_keep += "ZEM_SERVICE"\n' >/etc/sudoers.d/ops
chmod 440 /etc/sudoers.d/ops
visudo -c || fail "sudoers"

dpkg-query -W -f='${db:Status-Abbrev}' python3 2>/dev/null | grep -q '^ii' && fail "python3 came with it"
[ -s "/boot/initrd.img-$(ls /usr/lib/modules)" ] || fail "no initrd"
rm -f "$image"/*.deb
apt-get clean
echo "zsc-firstboot: done"
off
