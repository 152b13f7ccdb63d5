#!/bin/bash

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# The device booted: a Debian 13 armhf image made as a device maker makes
# one (debootstrap's first stage here, its second at the image's first boot
# under qemu-system-arm, so that no binfmt entry is needed), holding the
# device build's packages and an equivs libzem1; then tests/device-vm/ boots
# a copy of it and checks it from this machine. Prints TAP, one line per check.
# Usage: scripts/device-vm.sh [packages|image]   (make the packages alone, or
# them and the image)
# The image is kept in the cache folder (scripts/cache-dir.sh), named by a
# hash of what went into it; a later run boots a copy of it.
# shellcheck disable=SC2317,SC2329 # the steps are called through check()
set -u
umask 022
root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build/device-vm
cache=$("$root/scripts/cache-dir.sh")/device-vm
release=trixie
mirror=http://deb.debian.org/debian
# What the device runs, beyond debootstrap's minbase and the dependencies
# of the device's packages.
packages=systemd-sysv,dbus,udev,linux-image-armmp,initramfs-tools,openssh-server,sudo,prometheus-node-exporter
# The first boot's modules: the root file system's disk and its file system.
modules="virtio_blk crc32c_generic ext4"

# in_namespace SECONDS COMMAND...: bounded, with every mount it makes in a
# namespace of its own, gone with it.
in_namespace() {
    local seconds=$1
    shift
    timeout --kill-after=30 "$seconds" unshare --mount --propagation private -- "$@" </dev/null
}

# why_not: why this machine cannot run the stage, if it cannot.
why_not() {
    local tool
    for tool in qemu-system-arm debootstrap mmdebstrap mke2fs debugfs cpio ssh ansible-playbook; do
        command -v "$tool" >/dev/null || { why="no $tool (scripts/setup.sh test installs it)"; return; }
    done
    [ "$(id -u)" = 0 ] || { why="debootstrap makes the image's files as root: run as root"; return; }
    # In a chroot the root is no mount point.
    if ! mountpoint -q / ; then why="in a chroot"; return; fi
    mkdir -p "$cache" "$work" || { why="cannot make $cache"; return; }
    if [ "$(df -Pk "$cache" | awk 'NR == 2 { print $4 }')" -lt $((8 * 1024 * 1024)) ]; then
        why="less than 8 GiB free in $cache"
    fi
}

# device_debs: the device build's packages of the commit checked out, made
# by scripts/debian.sh in a clone of it (sbuild, Debian 13, armhf, profile
# pkg.zem-stream-ctrl.device) and kept by a hash of its tree but this
# stage's own files.
device_debs() {
    local tree clone=$work/clone
    tree=$(git -C "$root" ls-tree -r HEAD | grep -v -e '	scripts/device-vm' -e '	tests/device-vm/' |
        sha256sum | cut -c1-40) || return
    debs=$cache/debs-$tree
    [ -f "$debs/done" ] && return
    rm -rf "$clone" "$debs" && git clone -q "$root" "$clone" || return
    # Its build's line counts; the machine's check is this stage's own.
    timeout --kill-after=30 3600 "$clone/scripts/debian.sh" "$release/armhf-device" </dev/null |
        tee "$work/debian.tap" && grep -q "^ok .* $release: sbuild, profile armhf-device$" "$work/debian.tap" &&
        mkdir -p "$debs.new" && cp "$clone/build/debian/$release-armhf-device"/zem-*_armhf.deb "$debs.new/" &&
        rm -f "$debs.new"/*-dbgsym_* || return
    rm -rf "$clone" && touch "$debs.new/done" && mv "$debs.new" "$debs" &&
        forget debs "$debs"
}

# forget KIND KEPT: the cache's other entries of KIND gone (images of
# another key, packages of another tree unused for a week), and what a run
# cut short left.
forget() {
    find "$cache" -maxdepth 1 -name "$1-*" ! -path "$2" \( -name '*.new' -o -mtime +6 -o -name 'image-*' \) \
        -exec rm -rf {} +
}

# libzem1: README.Debian's equivs example with its Files: line, shipping the
# stand-in's library, built as an image builder would, in a Debian 13 system
# with armhf beside it (dpkg-shlibdeps reads Debian 13's armhf shlibs).
libzem1() {
    [ -f "$debs/libzem1.deb" ] && return
    local dir=$work/equivs
    rm -rf "$dir" && mkdir -p "$dir" || return
    sed -n '/^ *\$ cat libzem1.equivs$/,/^ *\$ equivs-build/p' "$root/debian/zem-stream-ctrl.README.Debian" |
        sed '1d;$d;s/^    //' >"$dir/libzem1.equivs" &&
        echo "Files: libzem.so.1 /usr/lib/arm-linux-gnueabihf/" >>"$dir/libzem1.equivs" &&
        dpkg-deb --fsys-tarfile "$debs"/zem-standin_*_armhf.deb |
        tar -xO --wildcards '*/zem-stream-ctrl/libzem.so.1.*' >"$dir/libzem.so.1" &&
        [ -s "$dir/libzem.so.1" ] || return
    # shellcheck disable=SC2016 # the hooks' $1 is mmdebstrap's
    in_namespace 1200 mmdebstrap --mode=root --variant=apt --architectures=amd64,armhf \
        --include=equivs,binutils-arm-linux-gnueabihf,libglib2.0-0t64:armhf \
        --customize-hook="copy-in $(printf %q "$dir")/libzem1.equivs $(printf %q "$dir")/libzem.so.1 /tmp" \
        --customize-hook='chroot "$1" sh -ec "cd /tmp && equivs-build --arch armhf libzem1.equivs"' \
        --customize-hook="copy-out /tmp/libzem1_1.0_armhf.deb $(printf %q "$dir")" \
        "$release" /dev/null || return
    cp "$dir/libzem1_1.0_armhf.deb" "$debs/libzem1.deb"
}

# image_key: a hash of what goes into the image: the steps that make it,
# the first boot's script, the packages, and the week (the archive moves on).
image_key() {
    {
        declare -f first_stage first_initrd disk boot_once first_boot
        cat "$root/scripts/device-vm-firstboot.sh"
        sha256sum "$debs"/*.deb | awk '{ print $1 }'
        echo "$release $mirror $packages $modules"
        date -u +%G-%V
    } | sha256sum | cut -c1-16
}

# image: the image in the cache: its disk, kernel, initrd and the
# operator's ssh key.
image() {
    local key
    key=$(image_key) || return
    image=$cache/image-$key
    [ -f "$image/done" ] && return
    local new=$image.new
    rm -rf "$new" && mkdir -p "$new" || return
    first_stage "$new/tree" && first_initrd "$new" && disk "$new" && first_boot "$new" || return
    rm -rf "$new/tree" "$new/first" && touch "$new/done" && rm -rf "$image" && mv "$new" "$image" &&
        forget image "$image"
}

# first_stage TREE: debootstrap's first stage, for armhf, with the device's
# packages downloaded, and the files that the first boot puts in place.
first_stage() {
    local tree=$1 deps
    # The device packages' own dependencies, which the archive must give.
    deps=$(for deb in "$debs"/*.deb; do dpkg-deb -f "$deb" Depends; done |
        tr ',' '\n' | sed 's/ *(.*//;s/^ *//' | grep -v -e '^libzem1$' -e '^$' | sort -u | paste -sd,)
    mkdir -p "$cache/archives" || return
    in_namespace 1800 debootstrap --foreign --arch=armhf --variant=minbase \
        --cache-dir="$cache/archives" --include="$packages,$deps" "$release" "$tree" "$mirror" || return
    mkdir -p "$tree/root/image" && cp "$debs"/*.deb "$tree/root/image/" &&
        cp "$root/scripts/device-vm-firstboot.sh" "$tree/root/image/firstboot.sh" &&
        dpkg-deb --fsys-tarfile "$debs"/zem-standin_*_armhf.deb |
        tar -xO --wildcards '*/zem-stream-ctrl/demo.gv' >"$tree/root/image/demo.gv" &&
        rm -f "$tree/root/image"/zem-standin_* &&
        ssh-keygen -q -t ed25519 -N '' -C ops -f "$(dirname "$tree")/ops" &&
        cp "$(dirname "$tree")/ops.pub" "$tree/root/image/ops.pub"
}

# first_initrd DIR: what the first boot starts from, before the system has
# an initrd of its own: the kernel, its modules for the disk, and
# busybox's static armhf build as the shell that mounts the disk.
first_initrd() {
    local dir=$1 kdeb first=$1/first name m
    kdeb=$(ls "$dir"/tree/var/cache/apt/archives/linux-image-[0-9]*-armmp_*_armhf.deb) || return
    mkdir -p "$first/kernel" "$first/initrd/bin" "$first/initrd/m" &&
        dpkg-deb -x "$kdeb" "$first/kernel" || return
    # busybox-static is not the device's: it lies in the first boot's initrd alone.
    # shellcheck disable=SC2016 # the hook's $1 is mmdebstrap's
    in_namespace 600 mmdebstrap --mode=root --variant=extract --architectures=armhf --skip=check/qemu \
        --include=busybox-static "$release" "$first/busybox" || return
    cp "$(find "$first/busybox" -path '*/bin/busybox' -type f | head -n 1)" "$first/initrd/bin/busybox" &&
        cp "$first"/kernel/boot/vmlinuz-* "$first/vmlinuz" || return
    # Each module after those it needs.
    : >"$first/initrd/m/order"
    add_module() {
        local file dep
        file=$(find "$first/kernel/usr/lib/modules" -name "$1.ko*" | head -n 1)
        [ -n "$file" ] || return 0
        grep -qx "$1.ko" "$first/initrd/m/order" && return 0
        name=$1.ko
        case $file in
        *.xz) xz -dc "$file" >"$first/initrd/m/$name" ;;
        *.zst) zstd -qdc "$file" >"$first/initrd/m/$name" ;;
        *) cp "$file" "$first/initrd/m/$name" ;;
        esac || return
        # Its .modinfo section names what it needs.
        for dep in $(strings "$first/initrd/m/$name" | sed -n 's/^depends=//p' | tr ',' ' '); do
            add_module "$dep" || return
        done
        echo "$1.ko" >>"$first/initrd/m/order"
    }
    for m in $modules; do add_module "$m" || return; done
    cat >"$first/initrd/init" <<'EOF'
#!/bin/busybox sh
# The first boot's init: the disk's modules, the disk, then its first boot.
b=/bin/busybox
$b mkdir -p /proc /dev /newroot
$b mount -t proc proc /proc
$b mount -t devtmpfs dev /dev
for m in $($b cat /m/order); do $b insmod /m/$m; done
$b mount -t ext4 -o rw /dev/vda /newroot
exec $b switch_root /newroot /bin/sh /root/image/firstboot.sh
EOF
    chmod 755 "$first/initrd/init" "$first/initrd/bin/busybox" &&
        (cd "$first/initrd" && find . | cpio -o -H newc --quiet) | gzip -1 >"$first/initrd.gz"
}

# disk DIR: the tree as an ext4 disk (mke2fs copies it in: nothing is mounted).
disk() {
    truncate -s 6G "$1/disk.img" && mke2fs -q -t ext4 -L root -d "$1/tree" "$1/disk.img"
}

# boot_once DIR KERNEL INITRD SECONDS: the disk booted until it powers off.
boot_once() {
    local dir=$1 pid status
    timeout --kill-after=10 "$4" qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -smp 2 -m 1024 \
        -nographic -monitor none -serial "file:$dir/first-boot.log" -no-reboot \
        -kernel "$2" -initrd "$3" -append "root=/dev/vda rw console=ttyAMA0 panic=-1" \
        -drive "if=none,file=$dir/disk.img,format=raw,id=hd" -device virtio-blk-pci,drive=hd \
        -nic none </dev/null &
    pid=$!
    wait "$pid"
    status=$?
    kill -KILL "$pid" 2>/dev/null
    return "$status"
}

# first_boot DIR: debootstrap's second stage and the image's own set-up, run
# by the system itself under emulation; then its kernel and initrd, read
# from the disk.
first_boot() {
    local dir=$1 version
    boot_once "$dir" "$dir/first/vmlinuz" "$dir/first/initrd.gz" 5400 || { tail -n 40 "$dir/first-boot.log"; return 1; }
    grep -q '^zsc-firstboot: done' "$dir/first-boot.log" || { tail -n 40 "$dir/first-boot.log"; return 1; }
    version=$(basename "$(ls "$dir"/first/kernel/boot/vmlinuz-*)") && version=${version#vmlinuz-} || return
    debugfs -R "dump /boot/vmlinuz-$version $dir/vmlinuz" "$dir/disk.img" 2>/dev/null &&
        debugfs -R "dump /boot/initrd.img-$version $dir/initrd.img" "$dir/disk.img" 2>/dev/null &&
        debugfs -R "dump /etc/ssh/ssh_host_ed25519_key.pub $dir/host_key.pub" "$dir/disk.img" 2>/dev/null &&
        [ -s "$dir/vmlinuz" ] && [ -s "$dir/initrd.img" ] && [ -s "$dir/host_key.pub" ]
}

# The machine's binfmt entries, mounts and accounts, and the emulators
# that boot an image of the cache, to compare after.
snapshot() {
    ls /proc/sys/fs/binfmt_misc/ 2>/dev/null
    awk '{ print $5 }' /proc/self/mountinfo | sort
    cut -d: -f1 /etc/passwd /etc/group | sort
    pgrep -a qemu-system-arm | grep -cF "$cache/"
}

# shellcheck source=scripts/tap-check.sh
. "$root/scripts/tap-check.sh"
before=$(snapshot)
why_not
mkdir -p "$work"
check "the device build's packages, by sbuild for Debian 13 armhf (kept by the tree's hash)" \
    "$work/debs.log" device_debs || why="an earlier step failed"
check "libzem1 as README.Debian's equivs example makes it, shipping the stand-in's library" \
    "$work/libzem1.log" libzem1 || why="an earlier step failed"
[ "${1-}" = packages ] ||
    check "the device image: debootstrap's first stage, its second at the first boot under qemu-system-arm" \
        "$work/image.log" image || why="an earlier step failed"
if [ -z "${1-}" ]; then
    skip=$why
    # shellcheck disable=SC2030,SC2031 # exported for pytest alone
    ZSC_VM_IMAGE=${image-} ZSC_VM_DEBS=${debs-} ZSC_VM_SKIP=$skip ZSC_ROOT=$root \
        ZSC_PROMETHEUS=$(command -v prometheus) \
        PYTHONPATH=$root/tests/lib PYTHONDONTWRITEBYTECODE=1 \
        timeout --kill-after=30 2400 pytest-3 -p no:cacheprovider --rootdir="$root/tests" \
        -c "$root/tests/pytest.ini" --tap "$root/tests/device-vm" </dev/null || status=1
fi
why=""
check "the machine as it was: binfmt entries, mounts, users and groups, no emulator left" "$work/machine.log" \
    diff <(echo "$before") <(snapshot)
echo "1..$n"
exit $status
