#!/bin/bash

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# Makes minimal Debian 12 and 13 systems and runs in each, as root from a
# clone in /root, the README's two commands on the untouched system; prints
# TAP, one line per check. The packages' builds and tests are sbuild's and
# autopkgtest's (scripts/debian.sh).
# Usage: scripts/cleanroom.sh   (as root; needs mmdebstrap and the network)
# Works on a host, in a chroot (whose root is no mount point) and in a
# container; where it cannot, every check is skipped with the reason.
# shellcheck disable=SC2317,SC2329 # the steps are called by name (step_CHECK)
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build/cleanroom
systems=$work/systems
releases=(bookworm trixie)
# The stages of the test command run in each system. Debian 13: native,
# package and clang-fuzz (the suite, the postinst of its debhelper, and its
# clang's sanitizers, which found a leak the host's did not); armhf, asan and
# valgrind repeat that suite on builds whose release-bound parts the debian
# stage's trixie armhf build and the host's stages cover, and would triple the
# time on 2 cores. Debian 12: native. ZSC_CLEANROOM_STAGES, for instance
# "native asan", names the stages for both.
declare -A release_stages=([bookworm]=native [trixie]="native package clang-fuzz")
if [ -n "${ZSC_CLEANROOM_STAGES-}" ]; then
    for r in "${releases[@]}"; do
        release_stages[$r]=$ZSC_CLEANROOM_STAGES
    done
fi
# The checks of each release, in the order they run.
checks=(system demo tests probes)

# describe CHECK: what the check's TAP line says it checked.
describe() {
    case $1 in
    system) echo "a minimal system (mmdebstrap --variant=apt, git, ca-certificates)" ;;
    demo) echo "scripts/demo.sh -l on the untouched system prints the demo table" ;;
    tests) echo "scripts/test.sh${release_stages[$release]:+ ${release_stages[$release]}} after it, /proc/sys read-only" ;;
    probes) echo "scripts/test.sh debian cleanroom ends by itself in the chroot, skipping what needs a user namespace or a machine of its own" ;;
    esac
}

# in_system SECONDS DIR SCRIPT: runs SCRIPT with bash as root inside the
# system in DIR, for at most SECONDS, with the release's cache as apt's
# archives. The mounts live in a namespace of their own and go with it; the
# system's root is one of them, as a root is, so that a test there may make
# a mount namespace of its own. /proc/sys is read-only, as in a container:
# the system's tests must leave the machine's kernel settings alone, since
# other tests of the machine may be changing them.
in_system() {
    local seconds=$1 dir=$2 script=$3
    # shellcheck disable=SC2016 # expanded by the inner shell
    timeout --kill-after=30 "$seconds" unshare --mount --propagation "$propagation" -- /bin/sh -euc '
        mount --bind "$1" "$1"
        mount -t proc proc "$1/proc"
        mount --bind "$1/proc/sys" "$1/proc/sys"
        mount -o remount,bind,ro "$1/proc/sys"
        mount --rbind /sys "$1/sys"
        mount --rbind /dev "$1/dev"
        mount --bind "$2" "$1/var/cache/apt/archives"
        exec chroot "$1" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            DEBIAN_FRONTEND=noninteractive ZSC_CLEAN_SYSTEM=1 /bin/bash -euc "$3"' \
        sh "$dir" "$release_cache" "$script"
}

# The demo's table as the README shows it.
expected_table() {
    sed -n '/^\$ scripts\/demo.sh --list$/,/^```$/p' "$root/README.md" | sed '1d;$d'
}

# same_table OUTPUT: whether the output, its escape sequences left out, is that table.
same_table() {
    diff <(expected_table) <(sed 's/\x1b\[[0-9;]*m//g' "$1")
}

clone='git -c advice.detachedHead=false clone -q /tmp/tree.bundle /root/zem-stream-ctrl
       cd /root/zem-stream-ctrl'

step_system() {
    local base=$systems/$release/base
    mkdir -p "$release_cache" "$systems/$release"
    # shellcheck disable=SC2016 # the hooks' $1 is mmdebstrap's
    timeout --kill-after=30 1200 unshare --mount --propagation "$propagation" -- \
        mmdebstrap --variant=apt --include=git,ca-certificates \
        --skip=download/empty --skip=essential/unlink \
        --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
        --setup-hook="mount --bind $(printf %q "$release_cache") \"\$1/var/cache/apt/archives\"" \
        --customize-hook='umount "$1/var/cache/apt/archives"' \
        "$release" "$base" || return
    cp "$work/tree.bundle" "$base/tmp/"
}

step_demo() {
    in_system 1200 "$systems/$release/base" "$clone
        scripts/demo.sh -l" >"$logs/demo.out" || return
    same_table "$logs/demo.out"
}

step_tests() {
    # What was skipped, and why, goes to the log.
    in_system 5400 "$systems/$release/base" "cd /root/zem-stream-ctrl
        status=0
        scripts/test.sh ${release_stages[$release]} || status=\$?
        grep -rhE --include=testlog.txt --include='*.tap' '^ok .*# SKIP| SKIP +[0-9.]+s' build >&2 || :
        exit \$status" >"$logs/tests.out" || return
    grep -Eq '^[1-9][0-9]* passed, 0 failed' "$logs/tests.out"
}

# The stages whose probes meet what a chroot refuses (a user namespace):
# each must end by itself, with its checks skipped and the reason given,
# and leave the system's accounts as they were (debian's last check).
step_probes() {
    in_system 900 "$systems/$release/base" "cd /root/zem-stream-ctrl
        scripts/test.sh debian cleanroom" >"$logs/probes.out" 2>"$logs/probes.err" || return
    local tree=$systems/$release/base/root/zem-stream-ctrl/build
    cp "$tree/debian.tap" "$tree/cleanroom.tap" "$logs/" || return
    grep -Eq '^[0-9]+ passed, 0 failed, [1-9][0-9]* skipped$' "$logs/probes.out" &&
        grep -q '# SKIP no user namespace' "$logs/debian.tap" &&
        grep -q '^ok .* the machine as it was' "$logs/debian.tap" &&
        grep -q '# SKIP in a clean room' "$logs/cleanroom.tap"
}

# release RELEASE: runs its checks, one "ok|not ok<TAB>DESCRIPTION" line each;
# once one fails, those after it fail too (each needs the one before).
release() {
    local release=$1 release_cache=$cache/apt/$1 logs=$work/logs/$1 failed="" check line
    mkdir -p "$logs"
    for check in "${checks[@]}"; do
        line="$release: $(describe "$check")"
        if [ -n "$why" ]; then
            printf 'ok\t%s # SKIP %s\n' "$line" "$why"
        elif [ -n "$failed" ]; then
            printf 'not ok\t%s\t# not run: %s failed\n' "$line" "$failed"
        elif "step_$check" >"$logs/$check.log" 2>&1; then
            printf 'ok\t%s%s\n' "$line" "$(counts "$check")"
        else
            printf 'not ok\t%s\t%s\n' "$line" "$logs/$check.log"
            failed="$failed $check"
        fi
    done
}

# counts CHECK: the counts the test command closed on, for its TAP line.
counts() {
    [ "$1" = tests ] || return 0
    printf ': %s' "$(tail -n 1 "$logs/tests.out")"
}

# why_not: why this machine cannot make the systems, if it cannot. Each
# system is made and entered in a mount namespace, whose mounts must not
# reach the machine's: unshare makes them private from the root, which must
# be a mount point, as it is not in a chroot; there the systems' own folder
# is made one and private first (see below).
why_not() {
    local probe file
    if [ "${ZSC_CLEAN_SYSTEM-}" = 1 ]; then
        echo "in a clean room's system, which makes none of its own"
    elif [ "$(id -u)" != 0 ]; then
        echo "needs root"
    elif ! command -v mmdebstrap >/dev/null; then
        echo "no mmdebstrap"
    elif ! probe=$(timeout --kill-after=5 30 unshare --mount --propagation "$propagation" true 2>&1 </dev/null); then
        echo "no mount namespace here (unshare: ${probe##*: })"
    elif ! file=$(mktemp -p "$work") || ! chown 1:1 "$file" 2>/dev/null; then
        # A user namespace that maps root alone: dpkg could not give a
        # package's files their owners.
        echo "root here cannot give files to other users (a user namespace?)"
    fi
    [ -z "${file-}" ] || rm -f "$file"
}

# The systems live in memory, in a mount namespace of this script's own:
# they go with it, however it ends, and a disk is slow to delete them.
if mountpoint -q /; then
    propagation=private
    if [ "$(id -u)" = 0 ] && [ -z "${ZSC_CLEANROOM_NS-}" ] &&
        timeout --kill-after=5 30 unshare --mount --propagation private true 2>/dev/null </dev/null; then
        ZSC_CLEANROOM_NS=1 exec unshare --mount --propagation private -- "$0" "$@"
    fi
else
    # In a chroot the machine's mount holding the root cannot be named, so
    # no namespace can be made private from it. The systems' folder, made a
    # private mount here, takes its place: what is mounted under it stays
    # there, and the folder is unmounted at the end.
    propagation=unchanged
fi
cache=$("$root/scripts/cache-dir.sh")
rm -rf --one-file-system "$work"
mkdir -p "$systems"
why=$(why_not)
if [ -z "$why" ]; then
    if [ "$propagation" = unchanged ]; then
        mount -t tmpfs -o mode=755 cleanroom "$systems" 2>/dev/null ||
            mount --bind "$systems" "$systems" || why="cannot mount on $systems"
        if [ -z "$why" ]; then
            trap 'umount -R -l "$systems"; rm -rf --one-file-system "$systems" "$work/tree.bundle"' EXIT
            mount --make-rprivate "$systems" || why="cannot make $systems private"
        fi
    else
        [ -z "${ZSC_CLEANROOM_NS-}" ] || mount -t tmpfs -o mode=755 cleanroom "$systems" ||
            echo "cleanroom: the systems go to the disk" >&2
        # The folder itself, once its memory is given back, or rm finds it busy.
        trap '! mountpoint -q "$systems" || umount -l "$systems"
            rm -rf --one-file-system "$systems" "$work/tree.bundle"' EXIT
    fi
fi
if [ -z "$why" ] && ! git -C "$root" bundle create "$work/tree.bundle" HEAD 2>"$work/bundle.log"; then
    why="no git bundle of HEAD: $(tail -n 1 "$work/bundle.log")"
    # A skip would hide it.
    echo "not ok 1 - git bundle create HEAD: $why"
    echo "1..1"
    exit 1
fi

# The releases side by side: much of the time is spent waiting for the mirror.
for r in "${releases[@]}"; do
    release "$r" >"$work/$r.results" &
done
wait

n=0 status=0
for r in "${releases[@]}"; do
    while IFS=$'\t' read -r result line log; do
        n=$((n + 1))
        echo "$result $n - $line"
        [ "$result" = ok ] && continue
        status=1
        if [ -f "$log" ]; then
            tail -n 25 "$log" | sed 's/^/# /'
            echo "# (the whole log: $log)"
        else
            echo "$log"
        fi
    done <"$work/$r.results"
done
echo "1..$n"
exit $status
