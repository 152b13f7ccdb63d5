#!/bin/sh
# Run by scripts/debian.sh as mmdebstrap's customize hook: in the fresh system
# ROOT (the machine's architecture with armhf beside it), apt refuses the
# device build's tool without libzem1; with the equivs libzem1 of
# README.Debian, shipping a library, it installs and runs; the host build's
# tool then installs with the runner and runs through it. The armhf programs
# run under qemu-arm, with ROOT as their root: no binfmt entry is needed.
# Usage: device-image.sh ROOT DIR   (DIR: device/ and host/ .deb files, this
# script, zem-stream-ctrl.README.Debian, demo.table; read only: root in
# mmdebstrap's namespace is not its owner, and what is written goes to
# ROOT/check)
set -eu
sys=$1 dir=$2 out=$1/check
# in_sys COMMAND...: in the system; its file names are the system's, and a
# pattern among them is given to a shell there.
in_sys() {
    chroot "$sys" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive HOME=/root "$@"
}
armhf() {
    program=$1
    shift
    qemu-arm -L "$sys" "$sys$program" "$@"
}
# same_table FILE: the demo's table, as the README shows it.
same_table() {
    sed 's/\x1b\[[0-9;]*m//g' "$1" | diff "$dir/demo.table" -
}
mkdir "$out"
cp -r "$dir/device" "$dir/host" "$sys/check/"

echo "== without libzem1, apt refuses the device build's tool"
status=0
in_sys sh -c 'apt-get install -y /check/device/zem-stream-ctrl_*_armhf.deb' >"$out/refused.log" 2>&1 ||
    status=$?
cat "$out/refused.log"
[ "$status" != 0 ] && grep -q 'Depends: libzem1' "$out/refused.log"

echo "== README.Debian's equivs example, shipping a library, builds where hostname -f may fail"
sed -n '/^ *\$ cat libzem1.equivs$/,/^ *\$ equivs-build/p' "$dir/zem-stream-ctrl.README.Debian" |
    sed '1d;$d;s/^    //' >"$sys/check/libzem1.equivs"
grep -q '^Maintainer: ' "$sys/check/libzem1.equivs"
dpkg-deb --fsys-tarfile "$dir"/device/zem-standin_*_armhf.deb |
    tar -xO --wildcards '*/zem-stream-ctrl/libzem.so.1.*' >"$sys/check/libzem.so.1"
[ -s "$sys/check/libzem.so.1" ]
echo "Files: libzem.so.1 /usr/lib/arm-linux-gnueabihf/" >>"$sys/check/libzem1.equivs"
cat "$sys/check/libzem1.equivs"
# The library's own dependencies come from dpkg-shlibdeps, its shlibs from
# dh_makeshlibs: both read it with armhf's binutils.
in_sys apt-get install -y --no-install-recommends libglib2.0-0t64:armhf ||
    in_sys apt-get install -y --no-install-recommends libglib2.0-0:armhf
in_sys sh -ec 'cd /check && equivs-build --arch armhf libzem1.equivs' \
    >"$out/equivs.log" 2>&1 || { cat "$out/equivs.log"; exit 1; }

echo "== with it, the device build installs and runs"
in_sys sh -c 'apt-get install -y /check/libzem1_*_armhf.deb /check/device/zem-stream-ctrl_*_armhf.deb \
    /check/device/zem-stream-query_*_armhf.deb'
in_sys dpkg-query -W zem-stream-ctrl:armhf libzem1:armhf
if in_sys dpkg-query -W zem-standin >/dev/null 2>&1; then echo "zem-standin came with it"; exit 1; fi
armhf /usr/bin/zem-stream-ctrl -l >"$out/device.out"
same_table "$out/device.out"
[ "$(armhf /usr/bin/zem-stream-query -i 1 -m info -s width)" = '[{"id":1,"info":{"width":1920}}]' ]

echo "== the host build installs with its runner, and runs through it"
in_sys apt-get purge -y zem-stream-ctrl:armhf zem-stream-query:armhf libzem1:armhf
in_sys sh -c 'apt-get install -y /check/host/zem-stream-ctrl_*_armhf.deb /check/host/zem-standin_*_armhf.deb'
in_sys dpkg-query -W zem-standin:armhf
status=0
armhf /usr/bin/zem-stream-ctrl -l 2>"$out/alone.err" || status=$?
[ "$status" = 127 ] && grep 'libzem\.so\.1' "$out/alone.err"
# The runner runs its command as it is: the emulator, with the tool after it.
armhf /usr/bin/zem-standin -- qemu-arm -L "$sys" "$sys/usr/bin/zem-stream-ctrl" -l >"$out/host.out"
same_table "$out/host.out"
echo "== done"
