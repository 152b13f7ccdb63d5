#!/bin/bash
# Builds the Debian packages as Debian's builders do and tests them as Debian
# does: sbuild in unshare mode as an unprivileged user on minimal systems of
# Debian 12, 13 and unstable, lintian there, then autopkgtest in a namespace
# on the packages built. Prints TAP, one line per check.
# Usage: scripts/debian.sh [default|all|RELEASE/PROFILE...]
#   PROFILE: native (tests run), nocheck, armhf (cross, tests under qemu),
#   armhf-nocheck. default: unstable/native and trixie/armhf; all: every
#   profile on bookworm, trixie and unstable. A native build is followed by
#   autopkgtest on its packages.
# As root it builds as the system user zsc-sbuild, which it makes; anyone
# else builds as themselves, with subordinate ids of their own (/etc/subuid).
# shellcheck disable=SC2317,SC2329 # the steps are called through check()
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build/debian
cache=$("$root/scripts/cache-dir.sh")
releases=(bookworm trixie unstable)
profiles=(native nocheck armhf armhf-nocheck)
builder=zsc-sbuild
arch=$(dpkg --print-architecture)

case "${1:-default}" in
default) builds=(unstable/native trixie/armhf) ;;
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

# as_builder COMMAND...: runs COMMAND as the unprivileged builder, its output
# through a pipe of its own (autopkgtest opens /dev/stderr, which the builder
# may not open when it is root's log file).
as_builder() {
    if [ "$(id -u)" = 0 ]; then
        # shellcheck disable=SC2016 # the inner shell's
        setpriv --reuid="$builder" --regid="$builder" --init-groups \
            env -i HOME="$cache/home" USER="$builder" LOGNAME="$builder" \
            PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
            bash -c 'set -o pipefail; "$@" 2>&1 | cat' sh "$@"
    else
        "$@"
    fi
}

# why_not: why this machine cannot build here, if it cannot.
why_not() {
    local tool
    for tool in sbuild mmdebstrap autopkgtest newuidmap; do
        command -v "$tool" >/dev/null || { echo "no $tool"; return; }
    done
    if [ "$(id -u)" = 0 ]; then
        make_builder >"$work/builder.log" 2>&1 || { echo "cannot make the user $builder: $(tail -n 1 "$work/builder.log")"; return; }
    fi
    # sbuild's unshare mode maps the builder's subordinate ids in a user namespace.
    if ! as_builder unshare --user --map-auto --map-root-user true 2>"$work/userns.log"; then
        echo "no user namespace with subordinate ids for $(as_builder id -un): $(head -n 1 "$work/userns.log")"
    fi
}

# make_builder: the system user that builds, its home in the cache, and a
# range of subordinate ids after every range already given.
make_builder() {
    local start
    mkdir -p "$cache/home"
    if ! id "$builder" >/dev/null 2>&1; then
        useradd --system --user-group --home-dir "$cache/home" --no-create-home \
            --shell /usr/sbin/nologin "$builder" || return
    fi
    chown "$builder:$builder" "$cache/home"
    if ! grep -q "^$builder:" /etc/subuid 2>/dev/null || ! grep -q "^$builder:" /etc/subgid 2>/dev/null; then
        start=$(cat /etc/subuid /etc/subgid 2>/dev/null |
            awk -F: 'BEGIN { end = 100000 } $2 + $3 > end { end = $2 + $3 } END { print end }')
        usermod --add-subuids "$start-$((start + 65535))" --add-subgids "$start-$((start + 65535))" "$builder"
    fi
}

# tarball RELEASE: the release's minimal build system (mmdebstrap's buildd
# variant) in the cache, made again once a week, for sbuild and autopkgtest
# (whose testbed needs apt-ftparchive before it has package lists). The
# mirror's unstable Release file may have expired: apt there is told to accept it.
tarball() {
    local release=$1 file=$cache/sbuild/$1-$arch.tar apt=$cache/apt/$1
    if [ -f "$file" ] && [ -z "$(find "$file" -mtime +6)" ]; then
        echo "$file"
        return
    fi
    mkdir -p "$apt" "$cache/sbuild"
    # shellcheck disable=SC2016 # the hooks' $1 is mmdebstrap's
    timeout 1200 mmdebstrap --variant=buildd --include=apt-utils --format=tar \
        --aptopt='Acquire::Check-Valid-Until "false"' \
        --skip=download/empty --skip=essential/unlink \
        --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
        --setup-hook="mount --bind $(printf %q "$apt") \"\$1/var/cache/apt/archives\"" \
        --customize-hook='umount "$1/var/cache/apt/archives"' \
        "$release" "$file.new" >&2 || return
    chmod 644 "$file.new" && mv "$file.new" "$file" && echo "$file"
}

# sources: the source package of the tree's files, in a folder that the
# builder may read wherever the clone lies.
sources() {
    local copy=$stage/source/zem-stream-ctrl
    mkdir -p "$copy" || return
    git -C "$root" ls-files -z --cached --others --exclude-standard |
        (cd "$root" && xargs -0 cp --parents -t "$copy") || return
    (cd "$stage/source" && dpkg-source -b zem-stream-ctrl) >"$work/source.log" 2>&1 || return
    dsc=$(ls "$stage"/source/*.dsc)
    if [ "$(id -u)" = 0 ]; then chown -R "$builder:$builder" "$stage"; fi
}

# build RELEASE PROFILE: sbuild's build of the source in its own folder,
# with lintian of that release on what it made; the results are copied to
# build/debian/RELEASE-PROFILE.
build() {
    local release=$1 profile=$2 dir=$stage/$1-$2 tar args=() options=()
    tar=$(tarball "$release") || return
    case $profile in
    native) args=(--source) ;;
    nocheck) args=(--profiles=nocheck) ;;
    # sbuild skips a cross build's tests unless DEB_BUILD_OPTIONS is set.
    armhf) args=(--host=armhf --profiles=cross) options=(DEB_BUILD_OPTIONS="parallel=$(nproc)") ;;
    armhf-nocheck) args=(--host=armhf "--profiles=cross,nocheck") ;;
    esac
    [ "$profile" = native ] && args+=(--run-lintian --lintian-opts="--pedantic --display-info") ||
        args+=(--no-run-lintian)
    rm -rf "$dir" && mkdir -p "$dir" && chmod 777 "$dir" || return
    (cd "$dir" && as_builder env "${options[@]}" sbuild --chroot-mode=unshare --chroot="$tar" --dist="$release" \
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
        autopkgtest --output-dir="$out" "$dsc" "$dir"/*.deb -- null
    else
        tar=$(tarball "$release") &&
            as_builder autopkgtest --output-dir="$out" --setup-commands="apt-get update" \
                "$dsc" "$dir"/*.deb -- \
                unshare --release "$release" --arch "$arch" --tarball "$tar"
    fi || return
    rm -rf "$work/$release-autopkgtest" && cp -r "$out" "$work/$release-autopkgtest"
}

rm -rf "$work" && mkdir -p "$work"
stage=$(mktemp -d /tmp/zsc-debian.XXXXXX) && chmod 755 "$stage" || exit 1
trap 'rm -rf "$stage"' EXIT
why=$(why_not)
[ -n "$why" ] || sources || why="dpkg-source -b failed: $(tail -n 1 "$work/source.log")"
n=0 status=0
# check DESCRIPTION LOG COMMAND...: one TAP line for COMMAND's outcome.
check() {
    local line=$1 log=$2
    shift 2
    n=$((n + 1))
    if [ -n "$why" ]; then
        echo "ok $n - $line # SKIP $why"
    elif "$@" >"$log" 2>&1; then
        echo "ok $n - $line"
    else
        echo "not ok $n - $line"
        tail -n 30 "$log" | sed 's/^/# /'
        echo "# (the whole log: $log)"
        status=1
        return 1
    fi
}
for b in "${builds[@]}"; do
    release=${b%%/*} profile=${b#*/}
    check "$release: sbuild, profile $profile" "$work/$release-$profile.log" \
        build "$release" "$profile" || continue
    [ "$profile" = native ] || continue
    check "$release: autopkgtest on the packages built" "$work/$release-autopkgtest.log" \
        run_autopkgtest "$release"
done
echo "1..$n"
exit $status
