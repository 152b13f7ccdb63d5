#!/bin/sh

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# Run by scripts/debian.sh as mmdebstrap's customize hook: in the fresh system
# ROOT (the machine's architecture with armhf beside it), one repository holds
# the device build and the host build. Pinned as README.Debian says, apt
# takes the device build, and refuses its tool without libzem1; with the
# equivs libzem1 of README.Debian it installs and runs. An upgrade of
# zem-stream-query keeps an enabled, running timer running, and a removal
# stops it (a logging systemctl keeps the units' state). Unpinned, apt takes
# the host build with its runner, which runs the tool, and installs no unit.
# The armhf programs run under qemu-arm, with ROOT as their root: no binfmt
# entry is needed.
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
# readme_block FIRST LAST: README.Debian's indented lines from the one that
# matches FIRST to the one that matches LAST, unindented.
readme_block() {
    sed -n "/^    $1/,/^    $2/p" "$dir/zem-stream-ctrl.README.Debian" | sed 's/^    //'
}
# index: the repository's index again, and apt's lists of it alone.
index() {
    in_sys sh -ec 'cd /check/repo && apt-ftparchive packages . >Packages && apt-ftparchive release . >Release'
    in_sys apt-get update -o Dir::Etc::SourceList=/etc/apt/sources.list.d/check.list \
        -o Dir::Etc::SourceParts=- -o APT::Get::List-Cleanup=0 >/dev/null
}
version() {
    # shellcheck disable=SC2016 # dpkg-query's field
    in_sys dpkg-query -W -f '${Version}' "$1"
}
mkdir "$out" "$out/repo"
cp -r "$dir/device" "$dir/host" "$sys/check/"
cp "$dir"/device/*.deb "$dir"/host/*.deb "$out/repo/"
echo 'deb [trusted=yes] file:/check/repo ./' >"$sys/etc/apt/sources.list.d/check.list"
index
# A pin names the packages of the native architecture: armhf on the device,
# the architecture beside it here.
readme_block 'Package: zem-stream-ctrl zem-stream-query' 'Pin-Priority:' |
    sed '/^Package:/s/ \([a-z-]\+\)/ \1:armhf/g' >"$sys/etc/apt/preferences.d/zem-stream-ctrl"
cat "$sys/etc/apt/preferences.d/zem-stream-ctrl"

echo "== pinned, apt takes the device build, and refuses its tool without libzem1"
in_sys apt-cache policy zem-stream-ctrl:armhf | tee "$out/policy.log"
grep -q 'Candidate: .*~device$' "$out/policy.log"
status=0
in_sys apt-get install -y zem-stream-ctrl:armhf >"$out/refused.log" 2>&1 || status=$?
cat "$out/refused.log"
[ "$status" != 0 ]
grep -q 'Depends: libzem1' "$out/refused.log"

echo "== README.Debian's equivs example, shipping a library, builds where hostname -f may fail"
readme_block '\$ cat libzem1.equivs$' '\$ equivs-build' | sed '1d;$d' >"$sys/check/libzem1.equivs"
grep -q '^Maintainer: ' "$sys/check/libzem1.equivs"
dpkg-deb --fsys-tarfile "$dir"/device/zem-standin_*_armhf.deb |
    tar -xO --wildcards '*/zem-stream-ctrl/libzem.so.1.*' >"$sys/check/libzem.so.1"
[ -s "$sys/check/libzem.so.1" ]
grep -q '^Files: libzem.so.1 ' "$sys/check/libzem1.equivs"
cat "$sys/check/libzem1.equivs"
# The library's own dependencies come from dpkg-shlibdeps, its shlibs from
# dh_makeshlibs: both read it with armhf's binutils.
in_sys apt-get install -y --no-install-recommends libglib2.0-0t64:armhf ||
    in_sys apt-get install -y --no-install-recommends libglib2.0-0:armhf
in_sys sh -ec 'cd /check && equivs-build --arch armhf libzem1.equivs' \
    >"$out/equivs.log" 2>&1 || { cat "$out/equivs.log"; exit 1; }

echo "== with it, the device build installs from the repository and runs"
in_sys apt-get install -y /check/libzem1_1.0_armhf.deb
in_sys apt-get install -y zem-stream-ctrl:armhf zem-stream-query:armhf
in_sys dpkg-query -W zem-stream-ctrl:armhf zem-stream-query:armhf libzem1:armhf
case $(version zem-stream-ctrl:armhf) in *~device) ;; *) exit 1 ;; esac
if in_sys dpkg-query -W zem-standin >/dev/null 2>&1; then echo "zem-standin came with it"; exit 1; fi
armhf /usr/bin/zem-stream-ctrl -l >"$out/device.out"
same_table "$out/device.out"
[ "$(armhf /usr/bin/zem-stream-query -i 1 -m info -s width)" = '[{"id":1,"info":{"width":1920}}]' ]

echo "== an upgrade keeps the enabled timer running; a removal stops it"
[ ! -e "$sys/usr/bin/systemctl" ]
# mmdebstrap's policy-rc.d, which says no to every start and stop, would
# hide what the maintainer scripts ask for.
rm -f "$sys/usr/sbin/policy-rc.d"
mkdir -p "$sys/run/systemd/system"
cat >"$sys/usr/bin/systemctl" <<'FAKE'
#!/bin/sh
# systemctl as the maintainer scripts and an operator call it: each call
# logged, and which units run kept in /run/units; a unit is enabled by its
# link in the .wants folder of each target its WantedBy= names.
echo "systemctl $*" >>/check/systemctl.log
mkdir -p /run/units
for a; do shift; case $a in -*) ;; *) set -- "$@" "$a" ;; esac; done
action=$1
shift
for u; do
    case $action in
    enable) for file in /usr/lib/systemd/system/"$u" /lib/systemd/system/"$u"; do
            [ ! -e "$file" ] || break
        done
        for target in $(sed -n 's/^WantedBy=//p' "$file"); do
            mkdir -p "/etc/systemd/system/$target.wants"
            ln -sf "$file" "/etc/systemd/system/$target.wants/$u"
        done ;;
    is-enabled) ls /etc/systemd/system/*.wants/"$u" >/dev/null 2>&1 || { echo disabled; exit 1; }
        echo enabled ;;
    is-active) [ -e "/run/units/$u" ] || { echo inactive; exit 3; } ;;
    start | restart) touch "/run/units/$u" ;;
    try-restart) [ ! -e "/run/units/$u" ] || touch "/run/units/$u" ;;
    stop) rm -f "/run/units/$u" ;;
    esac
done
FAKE
chmod 755 "$sys/usr/bin/systemctl"
timer=zem-stream-metrics.timer
in_sys systemctl enable "$timer"
in_sys systemctl start "$timer"
old=$(version zem-stream-query:armhf)
in_sys dpkg-deb -R "/check/repo/zem-stream-query_${old}_armhf.deb" /check/newer
sed -i "s/^Version: .*/Version: $old.1/" "$sys/check/newer/DEBIAN/control"
in_sys dpkg-deb --root-owner-group -b /check/newer "/check/repo/zem-stream-query_${old}.1_armhf.deb" >/dev/null
index
: >"$out/systemctl.log"
in_sys apt-get install -y --only-upgrade zem-stream-query:armhf
[ "$(version zem-stream-query:armhf)" = "$old.1" ]
cat "$out/systemctl.log"
[ -e "$sys/run/units/$timer" ]
if grep ' stop ' "$out/systemctl.log"; then exit 1; fi
: >"$out/systemctl.log"
in_sys apt-get remove -y zem-stream-query:armhf
cat "$out/systemctl.log"
[ ! -e "$sys/run/units/$timer" ]
grep -q " stop .*$timer" "$out/systemctl.log"

echo "== unpinned, apt takes the host build with its runner, which runs the tool; no unit comes"
rm "$sys/etc/apt/preferences.d/zem-stream-ctrl"
in_sys apt-get purge -y zem-stream-ctrl:armhf zem-stream-query:armhf libzem1:armhf
: >"$out/systemctl.log"
in_sys apt-get install -y zem-stream-ctrl:armhf zem-stream-query:armhf
in_sys dpkg-query -W zem-stream-ctrl:armhf zem-stream-query:armhf zem-standin:armhf
for p in zem-stream-ctrl zem-stream-query zem-standin; do
    case $(version "$p:armhf") in *~device*) exit 1 ;; esac
done
if ls "$sys"/usr/lib/systemd/system/zem-stream-metrics.* 2>/dev/null ||
    grep zem-stream-metrics "$out/systemctl.log"; then
    exit 1
fi
status=0
armhf /usr/bin/zem-stream-ctrl -l 2>"$out/alone.err" || status=$?
[ "$status" = 127 ]
grep 'libzem\.so\.1' "$out/alone.err"
# The runner runs its command as it is: the emulator, with the tool after it.
armhf /usr/bin/zem-standin -- qemu-arm -L "$sys" "$sys/usr/bin/zem-stream-ctrl" -l >"$out/host.out"
same_table "$out/host.out"
echo "== done"
