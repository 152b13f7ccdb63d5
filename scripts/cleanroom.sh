#!/bin/bash
# Makes minimal Debian 12 and 13 systems and runs in each, as root from a
# clone in /root, what a newcomer runs; prints TAP, one line per check.
# Usage: scripts/cleanroom.sh   (as root; needs mmdebstrap and the network)
# shellcheck disable=SC2317,SC2329 # the steps are called by name (step_CHECK)
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
work=$root/build/cleanroom
systems=$work/systems
# apt's downloaded archives, one folder per release, kept between runs.
cache=$root/build/cleanroom-cache
releases=(bookworm trixie)
# The stages of the test command run in each system: ZSC_CLEANROOM_STAGES,
# for instance "native armhf package asan valgrind clang-fuzz" (never
# cleanroom itself), or the native one.
stages=${ZSC_CLEANROOM_STAGES:-native}
stages=$(xargs <<<"${stages//cleanroom/}")
stages=${stages:-native}
# The checks of each release, in the order they run.
checks=(system demo package install runner tests)

# describe CHECK: what the check's TAP line says it checked.
describe() {
    case $1 in
    system) echo "a minimal system (mmdebstrap --variant=apt, git, ca-certificates)" ;;
    demo) echo "scripts/demo.sh -l on the untouched system prints the demo table" ;;
    package) echo "dpkg-buildpackage -Pnocheck with only that profile's Build-Depends" ;;
    install) echo "apt-get install ./zem-stream-ctrl_*.deb ./zem-standin_*.deb" ;;
    runner) echo "zem-standin -- zem-stream-ctrl -l serves the installed tool the demo" ;;
    tests) echo "scripts/test.sh $stages" ;;
    esac
}

# mirrors RELEASE: the host's apt sources of its own release's suites, as
# one-line sources of RELEASE ("deb URI SUITE COMPONENT..."), one a line.
mirrors() {
    python3 - "$1" <<'EOF'
import glob, sys
target = sys.argv[1]
host = dict(l.rstrip("\n").split("=", 1) for l in open("/etc/os-release") if "=" in l)
codename = host.get("VERSION_CODENAME", "").strip('"')

def stanzas():
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        fields, key = {}, None
        for line in open(path).read().splitlines() + [""]:
            if line.startswith("#"):
                continue
            if not line.strip():
                if fields:
                    yield fields
                fields, key = {}, None
            elif line[0].isspace() and key:
                fields[key] += " " + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                fields[key.strip().lower()] = value.strip()
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        try:
            lines = open(path).read().splitlines()
        except OSError:
            continue
        for line in lines:
            words = line.split("#", 1)[0].split()
            if words and words[1].startswith("["):
                end = next(i for i, w in enumerate(words) if w.endswith("]"))
                words = words[:1] + words[end + 1:]
            if len(words) >= 4:
                yield {"types": words[0], "uris": words[1], "suites": words[2],
                       "components": " ".join(words[3:])}

for s in stanzas():
    if "deb" not in s.get("types", "").split() or s.get("enabled", "yes") == "no":
        continue
    for uri in s.get("uris", "").split():
        for suite in s.get("suites", "").split():
            if codename and (suite == codename or suite.startswith(codename + "-")):
                print("deb", uri, target + suite[len(codename):], s.get("components", "main"))
EOF
}

# reachable "deb URI SUITE ...": whether the mirror serves that suite.
reachable() {
    python3 - "$1" <<'EOF'
import sys, urllib.request
_, uri, suite = sys.argv[1].split()[:3]
try:
    urllib.request.urlopen(uri.rstrip("/") + "/dists/" + suite + "/InRelease", timeout=20).close()
except Exception as e:
    sys.exit("%s: %s" % (uri, e))
EOF
}

# in_system SECONDS DIR SCRIPT: runs SCRIPT with bash as root inside the
# system in DIR, for at most SECONDS, with the release's cache as apt's
# archives. The mounts live in a namespace of their own and go with it; the
# system's root is one of them, as a root is, so that a test there may make
# a mount namespace of its own.
in_system() {
    local seconds=$1 dir=$2 script=$3
    # shellcheck disable=SC2016 # expanded by the inner shell
    timeout "$seconds" unshare --mount --propagation private -- /bin/sh -euc '
        mount --bind "$1" "$1"
        mount -t proc proc "$1/proc"
        mount --rbind /sys "$1/sys"
        mount --rbind /dev "$1/dev"
        mount --bind "$2" "$1/var/cache/apt/archives"
        exec chroot "$1" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            DEBIAN_FRONTEND=noninteractive /bin/bash -euc "$3"' \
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
    timeout 1200 unshare --mount --propagation private -- \
        mmdebstrap --variant=apt --include=git,ca-certificates \
        --skip=download/empty --skip=essential/unlink \
        --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
        --setup-hook="mount --bind $(printf %q "$release_cache") \"\$1/var/cache/apt/archives\"" \
        --customize-hook='umount "$1/var/cache/apt/archives"' \
        "$release" "$base" "${sources[@]}" || return
    # One copy for the newcomer's commands, one for the package build.
    for copy in demo package; do
        cp -a "$base" "$systems/$release/$copy" &&
            cp "$work/tree.bundle" "$systems/$release/$copy/tmp/" || return
    done
    rm -rf --one-file-system "$base"
}

step_demo() {
    in_system 1200 "$systems/$release/demo" "$clone
        scripts/demo.sh -l" >"$logs/demo.out" || return
    same_table "$logs/demo.out"
}

step_package() {
    in_system 1800 "$systems/$release/package" "$clone
        apt-get update -qq
        apt-get build-dep -y -qq --no-install-recommends -Pnocheck ./ >/dev/null
        dpkg-buildpackage -Pnocheck -us -uc -b"
}

step_install() {
    in_system 600 "$systems/$release/package" "cd /root
        apt-get install -y -qq ./zem-stream-ctrl_*.deb ./zem-standin_*.deb"
}

step_runner() {
    in_system 120 "$systems/$release/package" "cd /tmp
        zem-standin -- zem-stream-ctrl -l" >"$logs/runner.out" || return
    same_table "$logs/runner.out"
}

step_tests() {
    # What was skipped, and why, goes to the log.
    in_system 5400 "$systems/$release/demo" "cd /root/zem-stream-ctrl
        status=0
        scripts/test.sh $stages || status=\$?
        grep -rhE --include=testlog.txt --include='*.tap' '^ok .*# SKIP| SKIP +[0-9.]+s' build >&2 || :
        exit \$status" >"$logs/tests.out" || return
    grep -Eq '^[1-9][0-9]* passed, 0 failed' "$logs/tests.out"
}

# release RELEASE: runs its checks, one "ok|not ok<TAB>DESCRIPTION" line each;
# once one fails, those after it that need it fail too.
release() {
    local release=$1 release_cache=$cache/$1 logs=$work/logs/$1 failed="" check line
    local -a sources
    mkdir -p "$logs"
    mapfile -t sources < <(mirrors "$release")
    local why=""
    if [ "$(id -u)" != 0 ]; then
        why="needs root"
    elif ! command -v mmdebstrap >/dev/null; then
        why="no mmdebstrap"
    elif [ ${#sources[@]} = 0 ] || ! reachable "${sources[0]}" 2>"$logs/mirror.log"; then
        why="no mirror"
    fi
    for check in "${checks[@]}"; do
        line="$release: $(describe "$check")"
        if [ -n "$why" ]; then
            printf 'ok\t%s # SKIP %s\n' "$line" "$why"
        elif [ -n "$failed" ] && needs "$check" "$failed"; then
            printf 'not ok\t%s\t# not run: %s failed\n' "$line" "$failed"
        elif "step_$check" >"$logs/$check.log" 2>&1; then
            printf 'ok\t%s%s\n' "$line" "$(counts "$check")"
        else
            printf 'not ok\t%s\t%s\n' "$line" "$logs/$check.log"
            failed="$failed $check"
        fi
    done
}

# needs CHECK FAILED: whether CHECK needs one of the failed checks.
needs() {
    local want
    case $1 in
    demo | package) want=system ;;
    install) want="system package" ;;
    runner) want="system package install" ;;
    tests) want="system demo" ;;
    esac
    for w in $want; do
        [[ " $2 " == *" $w "* ]] && return 0
    done
    return 1
}

# counts CHECK: the counts the test command closed on, for its TAP line.
counts() {
    [ "$1" = tests ] || return 0
    printf ': %s' "$(tail -n 1 "$logs/tests.out")"
}

# The systems live in memory, in a mount namespace of this script's own:
# they go with it, however it ends, and a disk is slow to delete them.
if [ "$(id -u)" = 0 ] && [ -z "${ZSC_CLEANROOM_NS-}" ]; then
    ZSC_CLEANROOM_NS=1 exec unshare --mount --propagation private -- "$0" "$@"
fi
rm -rf --one-file-system "$work"
mkdir -p "$systems"
[ -z "${ZSC_CLEANROOM_NS-}" ] || mount -t tmpfs -o mode=755 cleanroom "$systems" ||
    echo "cleanroom: the systems go to the disk" >&2
trap 'rm -rf --one-file-system "$systems" "$work/tree.bundle"' EXIT
git -C "$root" bundle create "$work/tree.bundle" HEAD 2>"$work/bundle.log" || exit 1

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
