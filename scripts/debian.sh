#!/bin/bash

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# Builds the Debian packages as Debian's builders do and tests them as Debian
# does: the upstream tarball made by meson dist, the source package made from
# it, sbuild in unshare mode as an unprivileged user on minimal systems of
# Debian 12, 13 and unstable, lintian there, then autopkgtest in a namespace
# on the packages built, and the device build's packages in a fresh armhf
# image. Prints TAP, one line per check.
# Usage: scripts/debian.sh [default|all|RELEASE/PROFILE...]
#   PROFILE: native (tests run), nocheck, armhf (cross, tests under qemu),
#   armhf-nocheck, armhf-device (cross, for a device image). default:
#   unstable/native, trixie/armhf and trixie/armhf-device; all: every profile
#   on bookworm, trixie and unstable. A native build is followed by
#   autopkgtest on its packages, an armhf-device build by the image check.
# Who builds: anyone but root builds as themselves, with subordinate ids of
# their own (/etc/subuid). Root builds as SUDO_USER where that user has them,
# else as a system user made for the run, with subordinate ids, and removed
# at the end however the run ends; the last check says that the machine's
# users, groups, subordinate ids, binfmt entries and protected_* rules are
# as they were.
# Every step is bounded in time, and its output goes to a file: a child left
# behind holds no pipe that the script waits on.
# shellcheck disable=SC2317,SC2329 # the steps are called through check()
set -u
umask 022
root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build/debian
cache=$("$root/scripts/cache-dir.sh")
releases=(bookworm trixie unstable)
profiles=(native nocheck armhf armhf-nocheck armhf-device)
arch=$(dpkg --print-architecture)
# The files the builder's user and ids are written to, and whose backups
# the shadow tools rewrite.
accounts=(/etc/passwd /etc/group /etc/shadow /etc/gshadow /etc/subuid /etc/subgid)

case "${1:-default}" in
default) builds=(unstable/native trixie/armhf trixie/armhf-device) ;;
all) builds=()
    for r in "${releases[@]}"; do
        for p in "${profiles[@]}"; do builds+=("$r/$p"); done
    done ;;
*) builds=("$@") ;;
esac
for b in "${builds[@]}"; do
    if [[ " ${releases[*]} " != *" ${b%%/*} "* || " ${profiles[*]} " != *" ${b#*/} "* ]]; then
        echo "usage: $0 [default|all|RELEASE/PROFILE...]; releases: ${releases[*]}; profiles: ${profiles[*]}" >&2
        exit 2
    fi
done

# bounded SECONDS COMMAND...: COMMAND, killed with all it started in its
# process group after SECONDS; what is left of the group once it has ended
# (such as unshare's mapping child, which waits for ever where the kernel
# refused the namespace) is killed too.
bounded() {
    local seconds=$1 pid status
    shift
    timeout --kill-after=10 "$seconds" "$@" </dev/null &
    pid=$!
    wait "$pid"
    status=$?
    # timeout leads a process group of its own, named by its pid.
    kill -KILL -- "-$pid" 2>/dev/null
    return "$status"
}

# as_builder SECONDS COMMAND...: COMMAND as the unprivileged builder, bounded,
# its output written to a file of the builder's and printed when it ends
# (autopkgtest opens /dev/stderr, which the builder may not open when it is
# root's log file).
as_builder() {
    local seconds=$1 out status
    shift
    out=$(mktemp -p "$stage" output.XXXXXX) || return
    if [ "$(id -u)" = 0 ]; then
        chown "$builder:" "$out"
        bounded "$seconds" setpriv --reuid="$builder" --regid="$(id -g "$builder")" --init-groups \
            env -i HOME="$stage/home" USER="$builder" LOGNAME="$builder" \
            PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@" >"$out" 2>&1
    else
        bounded "$seconds" "$@" >"$out" 2>&1
    fi
    status=$?
    cat "$out"
    rm -f "$out"
    return "$status"
}

# snapshot DIR: the accounts files, their backups, the binfmt entries and
# the kernel's protected_* rules.
snapshot() {
    local file
    mkdir -p "$1"
    for file in "${accounts[@]}"; do
        [ ! -r "$file" ] || cp -p "$file" "$1/"
        [ ! -r "$file-" ] || cp -p "$file-" "$1/"
    done
    ls /proc/sys/fs/binfmt_misc/ >"$1/binfmt" 2>/dev/null
    grep -H . /proc/sys/fs/protected_{symlinks,hardlinks,regular,fifos} >"$1/protected" 2>&1
    return 0
}

# choose_builder: who builds, making the system user where root has no one.
choose_builder() {
    made_user=""
    if [ "$(id -u)" != 0 ]; then
        builder=$(id -un)
    elif [ -n "${SUDO_USER-}" ] && [ "$SUDO_USER" != root ] &&
        grep -q "^$SUDO_USER:" /etc/subuid 2>/dev/null && grep -q "^$SUDO_USER:" /etc/subgid 2>/dev/null; then
        builder=$SUDO_USER
    else
        builder=zsc-sbuild
        if ! id "$builder" >/dev/null 2>&1; then
            make_builder || return
        fi
    fi
}

# make_builder: the system user, and a range of subordinate ids after every
# range already given; forget_builder removes both.
make_builder() {
    local start
    start=$(cat /etc/subuid /etc/subgid 2>/dev/null |
        awk -F: 'BEGIN { end = 100000 } $2 + $3 > end { end = $2 + $3 } END { print end }')
    made_user=$builder made_range=$start-$((start + 65535))
    useradd --system --user-group --home-dir /nonexistent --no-create-home \
        --shell /usr/sbin/nologin "$builder" &&
        usermod --add-subuids "$made_range" --add-subgids "$made_range" "$builder"
}

# forget_builder: the user made for the run and what it left, gone: its
# processes, its ids, itself and its group; the shadow tools' backups of the
# accounts files as they were before.
forget_builder() {
    local pids file
    [ -n "${made_user-}" ] || return 0
    pids=$(ps -o pid= -u "$made_user" 2>/dev/null)
    # shellcheck disable=SC2086 # a list of ids
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
    usermod --del-subuids "$made_range" --del-subgids "$made_range" "$made_user" 2>/dev/null
    userdel "$made_user" 2>/dev/null
    ! getent group "$made_user" >/dev/null || groupdel "$made_user"
    for file in "${accounts[@]}"; do
        cmp -s "$file" "$before/${file##*/}" || continue
        if [ -e "$before/${file##*/}-" ]; then
            cp -p "$before/${file##*/}-" "$file-"
        else
            rm -f "$file-"
        fi
    done
    made_user=""
}

cleanup() {
    [ -z "${stage-}" ] || rm -rf "$stage"
    forget_builder
}

# why_not: why this machine cannot build here, if it cannot; run in this
# shell, as it chooses the builder and gives it the stage.
why_not() {
    local tool
    for tool in sbuild mmdebstrap autopkgtest newuidmap meson qemu-arm; do
        command -v "$tool" >/dev/null || { why="no $tool"; return; }
    done
    if ! choose_builder >"$work/builder.log" 2>&1; then
        why="cannot make the user $builder: $(tail -n 1 "$work/builder.log")"
        return
    fi
    if ! chmod 755 "$stage" || ! mkdir_builder "$stage/home" ||
        { [ "$(id -u)" = 0 ] && ! chown "$builder:" "$stage"; }; then
        why="cannot give $stage to $builder"
        return
    fi
    # sbuild's unshare mode maps the builder's subordinate ids in a user
    # namespace, which the kernel refuses in a chroot.
    if ! as_builder 30 unshare --user --map-auto --map-root-user true >"$work/userns.log"; then
        why="no user namespace with subordinate ids for $builder: $(head -n 1 "$work/userns.log")"
    fi
}

# mkdir_builder DIR...: folders of the builder's, 0755.
mkdir_builder() {
    mkdir -p "$@" && chmod 755 "$@" && { [ "$(id -u)" != 0 ] || chown "$builder:" "$@"; }
}

# tarball RELEASE: the release's minimal build system (mmdebstrap's buildd
# variant) in the cache, made again once a week, for sbuild and autopkgtest
# (whose testbed needs apt-ftparchive before it has package lists). The
# mirror's unstable Release file may have expired: apt there is told to accept it.
tarball() {
    local release=$1 file=$cache/sbuild/$1-$arch.tar apt=$cache/apt/$1 hooks=()
    if [ -f "$file" ] && [ -z "$(find "$file" -mtime +6)" ]; then
        echo "$file"
        return
    fi
    mkdir -p "$apt" "$cache/sbuild"
    # Root keeps apt's downloads; in anyone else's user namespace, the
    # system's root is not the cache's owner, and downloads again.
    # shellcheck disable=SC2016 # the hooks' $1 is mmdebstrap's
    [ "$(id -u)" != 0 ] || hooks=(--skip=download/empty --skip=essential/unlink
        --setup-hook='mkdir -p "$1/var/cache/apt/archives"'
        --setup-hook="mount --bind $(printf %q "$apt") \"\$1/var/cache/apt/archives\""
        --customize-hook='umount "$1/var/cache/apt/archives"')
    bounded 1200 mmdebstrap --variant=buildd --include=apt-utils --format=tar \
        --aptopt='Acquire::Check-Valid-Until "false"' "${hooks[@]}" \
        "$release" "$file.new" >&2 || return
    chmod 644 "$file.new" && mv "$file.new" "$file" && echo "$file"
}

# sources: the upstream tarball as scripts/dist.sh makes it from the commit
# checked out (meson dist's, the same bit for bit each time), and the source package made from that tarball and the
# commit's debian/, in a folder that the builder may read wherever the
# clone lies.
sources() {
    local version upstream dist=$stage/dist
    version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version) || return
    upstream=${version%-*}
    # The tarball is built and tested by sbuild's native build. A clone
    # copied or given to another owner is not dirty: its index is refreshed.
    git -C "$root" update-index -q --refresh >/dev/null 2>&1
    bounded 300 meson setup "$dist" "$root" -Dtests=disabled &&
        bounded 300 "$root/scripts/dist.sh" "$dist" --no-tests || return
    mkdir_builder "$stage/source" || return
    cp "$dist/meson-dist/zem-stream-ctrl-$upstream.tar.xz" \
        "$stage/source/zem-stream-ctrl_$upstream.orig.tar.xz" &&
        tar -C "$stage/source" --no-same-permissions -xf "$stage/source/zem-stream-ctrl_$upstream.orig.tar.xz" &&
        git -C "$root" archive HEAD debian |
        tar -C "$stage/source/zem-stream-ctrl-$upstream" --no-same-permissions -x &&
        (cd "$stage/source" && bounded 300 dpkg-source -b "zem-stream-ctrl-$upstream") || return
    dsc=$stage/source/zem-stream-ctrl_$version.dsc
    [ -f "$dsc" ] || return
    if [ "$(id -u)" = 0 ]; then chown -R "$builder:" "$stage/source"; fi
}

# build RELEASE PROFILE: sbuild's build of the source in its own folder,
# with lintian of that release on what it made; the results are copied to
# build/debian/RELEASE-PROFILE.
build() {
    local release=$1 profile=$2 dir=$stage/$1-$2 tar args=() options=()
    [ -n "${dsc-}" ] || { echo "no source package"; return 1; }
    tar=$(tarball "$release") || return
    case $profile in
    native) args=(--source) ;;
    nocheck) args=(--profiles=nocheck) ;;
    # sbuild skips a cross build's tests unless DEB_BUILD_OPTIONS is set.
    armhf) args=(--host=armhf --profiles=cross) options=(DEB_BUILD_OPTIONS="parallel=$(nproc)") ;;
    armhf-nocheck) args=(--host=armhf "--profiles=cross,nocheck") ;;
    armhf-device) args=(--host=armhf "--profiles=cross,nocheck,pkg.zem-stream-ctrl.device") ;;
    esac
    [ "$profile" = native ] && args+=(--run-lintian --lintian-opts="--pedantic --display-info") ||
        args+=(--no-run-lintian)
    rm -rf "$dir" && mkdir_builder "$dir" || return
    (cd "$dir" && as_builder 2400 env "${options[@]}" sbuild --chroot-mode=unshare --chroot="$tar" --dist="$release" \
        --arch-all --no-run-piuparts --no-run-autopkgtest --nolog --jobs="$(nproc)" \
        "${args[@]}" "$dsc") || return
    rm -rf "$work/$release-$profile" && cp -r "$dir" "$work/$release-$profile"
}

# autopkgtest RELEASE: debian/tests on the native build's packages, in a
# fresh system of that release in a namespace; in the clean room's
# throwaway system (ZSC_CLEAN_SYSTEM=1), as root in that system itself.
run_autopkgtest() {
    local release=$1 dir=$stage/$1-native tar out=$stage/$1-autopkgtest
    if [ "${ZSC_CLEAN_SYSTEM-}" = 1 ] && [ "$(id -u)" = 0 ]; then
        bounded 1800 autopkgtest --output-dir="$out" "$dsc" "$dir"/*.deb -- null
    else
        tar=$(tarball "$release") &&
            as_builder 1800 autopkgtest --output-dir="$out" --setup-commands="apt-get update" \
                "$dsc" "$dir"/*.deb -- \
                unshare --release "$release" --arch "$arch" --tarball "$tar"
    fi || return
    rm -rf "$work/$release-autopkgtest" && cp -r "$out" "$work/$release-autopkgtest"
}

# real_library RELEASE: the runner test alone, on a testbed where a library
# named libzem.so.1 lies on the loader's path: its first check is skipped,
# and the test with it (status 77, Restrictions: skippable), all else passing.
real_library() {
    local release=$1 dir=$stage/$1-native tar out=$stage/$1-real-library status=0
    local lib
    lib=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libzem.so.1
    tar=$(tarball "$release") || return
    as_builder 1800 autopkgtest --output-dir="$out" --test-name=runner \
        --setup-commands="apt-get update" \
        --setup-commands="echo 'int zem_real;' | gcc -shared -fPIC -x c -o $lib -Wl,-soname,libzem.so.1 - && ldconfig" \
        "$dsc" "$dir"/*.deb -- unshare --release "$release" --arch "$arch" --tarball "$tar" || status=$?
    cat "$out/summary"
    # 8: every test skipped.
    [ "$status" = 8 ] && grep -q '^runner .*SKIP exit status 77' "$out/summary" &&
        grep -q '^ok 1 - .* # SKIP a real libzem.so.1 is installed' "$out/runner-stdout" &&
        ! grep -q '^not ok' "$out/runner-stdout"
}

# image RELEASE: the armhf device build's packages, and the host build's, in
# one repository in a fresh system of that release with armhf beside the
# machine's architecture, their programs run under qemu, an upgrade under a
# logging systemctl (scripts/device-image.sh).
# mmdebstrap makes it in a user namespace, as the builder, and deletes it.
image() {
    local release=$1 dir=$stage/$1-image
    rm -rf "$dir" && mkdir_builder "$dir" "$dir/device" "$dir/host" || return
    cp "$stage/$release-armhf-device"/*.deb "$dir/device/" &&
        cp "$stage/$release-armhf"/*.deb "$dir/host/" &&
        cp "$root/scripts/device-image.sh" "$root/debian/zem-stream-ctrl.README.Debian" "$dir/" &&
        sed -n '/^\$ scripts\/demo.sh --list$/,/^```$/p' "$root/README.md" | sed '1d;$d' >"$dir/demo.table" &&
        { [ "$(id -u)" != 0 ] || chown -R "$builder:" "$dir"; } || return
    # shellcheck disable=SC2016 # the hook's $1 is mmdebstrap's
    as_builder 1200 mmdebstrap --mode=unshare --variant=apt --architectures="$arch,armhf" \
        --include=equivs,binutils-arm-linux-gnueabihf,apt-utils --aptopt='Acquire::Check-Valid-Until "false"' \
        --customize-hook="sh $(printf %q "$dir/device-image.sh") \"\$1\" $(printf %q "$dir")" \
        "$release" /dev/null
}

# same_machine: the accounts files, binfmt entries and protected_* rules as
# they were before the run, the builder's folders not writable by others while they were there.
same_machine() {
    local after=$stage.after
    snapshot "$after"
    diff -r "$before" "$after" && echo "accounts, binfmt entries and protected_* rules as before"
    local status=$?
    rm -rf "$after"
    if [ -s "$work/writable.log" ]; then
        echo "folders that others may write:"
        head "$work/writable.log"
        return 1
    fi
    return "$status"
}

rm -rf "$work" && mkdir -p "$work"
# Root's runs of this stage on one machine, from any clone, take turns: each
# may make and remove the same build user, and each compares the accounts
# files at its end. The wait is bounded by the longest run there is.
if [ "$(id -u)" = 0 ]; then
    exec 8>>/run/zem-stream-ctrl-debian.lock || exit 1
    if ! flock -w 5400 8; then
        echo "Bail out! another run of this stage held the machine for 90 minutes"
        exit 1
    fi
fi
before=$(mktemp -d /tmp/zsc-debian-before.XXXXXX) || exit 1
snapshot "$before"
stage=$(mktemp -d /tmp/zsc-debian.XXXXXX) || exit 1
trap 'cleanup; rm -rf "$before"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
# shellcheck source=scripts/tap-check.sh
. "$root/scripts/tap-check.sh"
why_not
dsc=""
if check "the upstream tarball by meson dist, and the source package from it" \
    "$work/source.log" sources; then
    for b in "${builds[@]}"; do
        release=${b%%/*} profile=${b#*/}
        check "$release: sbuild, profile $profile" "$work/$release-$profile.log" \
            build "$release" "$profile" || continue
        case $profile in
        native)
            check "$release: autopkgtest on the packages built" "$work/$release-autopkgtest.log" \
                run_autopkgtest "$release" &&
                if [ "${ZSC_CLEAN_SYSTEM-}" != 1 ]; then
                    check "$release: autopkgtest's runner test skips where a real libzem.so.1 is installed" \
                        "$work/$release-real-library.log" real_library "$release"
                fi ;;
        armhf-device)
            if [ -d "$stage/$release-armhf" ] || [ -n "$why" ]; then
                check "$release: one repository holds both builds; a pinned device image takes the device build, refuses it without libzem1, runs it with an equivs one, and an upgrade keeps its enabled timer running; unpinned, apt takes the host build, which runs through the runner and brings no unit" \
                    "$work/$release-image.log" image "$release"
            fi ;;
        esac
    done
fi
# Folders of the stage that others may write, while it is still there.
find "$stage" -type d -perm /022 >"$work/writable.log" 2>/dev/null
cleanup
stage=""
why=""
check "the machine as it was: users, groups, subordinate ids, binfmt entries, protected_* rules" \
    "$work/machine.log" same_machine
rm -rf "$before"
echo "1..$n"
exit $status
