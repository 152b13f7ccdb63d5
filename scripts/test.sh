#!/bin/bash

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# Builds and runs every test; ends with the line "N passed, N failed, N skipped".
# Usage: scripts/test.sh [STAGE...]   (default: every stage below but those
# run only when named, in order)
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1
jobs=$(nproc)
total_pass=0
total_fail=0
total_skip=0

# The stages: name, then the function that runs it.
stages=(
    # The whole suite on the plain build. Its sdk suite (tests/sdk/) also
    # makes device builds against fake SDKs, natively and for armhf.
    "native      meson_stage build/native"
    # The same, cross-built, under qemu.
    "armhf       meson_stage build/armhf --cross-file cross/armhf.txt"
    # The armhf packages and what they hold.
    "package     package_stage"
    # The whole suite on an AddressSanitizer and UndefinedBehaviorSanitizer
    # build; tests/meson.build sets the sanitizers' options.
    "asan        meson_stage build/asan -Db_sanitize=address,undefined -Db_lundef=false"
    # The end-to-end cases again on the native build, each run of the program
    # under valgrind's memcheck (tests/memcheck.py says what counts).
    "valgrind    valgrind_stage"
    # The whole suite again on clang's sanitizers, which check more than
    # gcc's, with the libFuzzer targets (fuzz/), each for a fixed number of inputs.
    "clang-fuzz  clang_stage"
    # The packages built by sbuild, as Debian's builders build them, for
    # unstable natively and for Debian 13's armhf with the tests, and the
    # native ones tested by autopkgtest.
    "debian      tap_stage scripts/debian.sh default"
    # Minimal Debian systems made from scratch, when the tree has that stage.
    "cleanroom   tap_stage scripts/cleanroom.sh"
    # The device booted: a Debian 13 armhf image, made as a device maker
    # makes one, under qemu-system-arm, checked over ssh, by Ansible and by
    # Prometheus (tests/device-vm/).
    "device-vm   tap_stage scripts/device-vm.sh"
    # Run only when named: every profile of the packages through sbuild on
    # Debian 12, 13 and unstable, with autopkgtest after each native build.
    "debian-all  tap_stage scripts/debian.sh all"
)
# The stages that the default leaves out.
named_only=" debian-all "

# count NAME START PASSED FAILED SKIPPED [FAILURE REPORT COMMAND...]: adds
# a stage's counts to the totals and says them; a failure's report follows.
# A count that did not come (the tally itself failed) is a failure.
count() {
    local name=$1 start=$2 p=${3:-0} f=${4:-1} s=${5:-0}
    shift 5
    echo "$name: $p passed, $f failed, $s skipped ($((SECONDS - start)) s)" >&2
    [ "$f" = 0 ] || "$@" | head -200 >&2
    total_pass=$((total_pass + p))
    total_fail=$((total_fail + f))
    total_skip=$((total_skip + s))
}

build_failed() {
    echo "$1: build failed, see $2" >&2
    tail -20 "$2" >&2
    total_fail=$((total_fail + 1))
}

# configure BUILD_DIR [meson setup options...]: with the tests, which a build
# that demo.sh made may have off, and with zem-stream-query, whose tests
# must not pass unseen where json-glib is missing.
configure() {
    local dir=$1
    shift
    if [ -f "$dir/build.ninja" ]; then
        meson configure "$dir" -Dtests=enabled -Dquery=enabled
    else
        meson setup "$dir" -Dtests=enabled -Dquery=enabled "$@"
    fi
}

# meson_stage BUILD_DIR [meson setup options...]: configure, build and test
# one build. TEST_SETUP and TEST_SUITE, when set, choose meson test's setup
# and suite.
meson_stage() {
    local dir=$1 start=$SECONDS p f s
    shift
    local log="$dir.log" testlog=$dir/meson-logs/testlog${TEST_SETUP:+-$TEST_SETUP}.json
    local args=(${TEST_SETUP:+--setup "$TEST_SETUP"} ${TEST_SUITE:+--suite "$TEST_SUITE"})
    mkdir -p "$(dirname "$dir")"
    if ! configure "$dir" "$@" >"$log" 2>&1 || ! ninja -C "$dir" >>"$log" 2>&1; then
        build_failed "$name" "$log"
        return
    fi
    meson test -C "$dir" --num-processes "$jobs" --print-errorlogs "${args[@]}" >>"$log" 2>&1
    read -r p f s < <(python3 scripts/tally.py "$testlog")
    count "$name" "$start" "$p" "$f" "$s" python3 scripts/tally.py --failures "$testlog"
}

# tap_stage SCRIPT [ARGS...]: a script that prints TAP, run when the tree has it.
tap_stage() {
    local script=$1 start=$SECONDS tap=$root/build/$name.tap rc p f s
    if [ ! -x "$script" ]; then
        echo "$name: no $script in this tree" >&2
        return
    fi
    mkdir -p build
    "$@" >"$tap" 2>"$root/build/$name.log"
    rc=$?
    read -r p f s < <(python3 scripts/tally.py --tap "$tap" "$rc")
    count "$name" "$start" "$p" "$f" "$s" python3 scripts/tally.py --failures --tap "$tap" "$rc"
}

# package: build the armhf packages (no tests: the armhf stage runs them) from
# a copy of the tree, as dpkg-buildpackage writes into the folder above it,
# for a Debian host and for a device image, then check what they hold.
# Run as root, it builds them as nobody, in a folder of its own that nobody
# may enter: Rules-Requires-Root: no says that the build needs no root.
package_stage() {
    local dir=$root/build/package start=$SECONDS build as=() profile out
    local log=$dir.log tap=$dir/checks.tap rc p f s
    rm -rf "$dir" && mkdir -p "$dir/device" && : >"$log"
    build=$(mktemp -d) && chmod 755 "$build" && mkdir "$build/src" || return
    git ls-files -z --cached --others --exclude-standard |
        xargs -0 cp --parents -t "$build/src"
    if [ "$(id -u)" = 0 ]; then
        chown -R 65534:65534 "$build/src" "$build"
        as=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$build")
    fi
    for profile in cross,nocheck cross,nocheck,pkg.zem-stream-ctrl.device; do
        out=$dir
        [ "$profile" = cross,nocheck ] || out=$dir/device
        if ! (cd "$build/src" && DEB_BUILD_OPTIONS="parallel=$jobs" \
            timeout --kill-after=30 1800 "${as[@]}" dpkg-buildpackage -aarmhf "-P$profile" -us -uc -b) \
            >>"$log" 2>&1 </dev/null; then
            rm -rf "$build"
            build_failed package "$log"
            return
        fi
        mv "$build"/*.deb "$build"/*.changes "$build"/*.buildinfo "$out"/ || return
    done
    rm -rf "$build"
    PYTHONPATH=$root/tests/lib PYTHONDONTWRITEBYTECODE=1 ZSC_DEBS=$dir ZSC_DEVICE_DEBS=$dir/device \
        ZSC_WRAPPER="qemu-arm -L /" timeout --kill-after=30 1800 \
        pytest-3 --tap tests/package/test_package.py >"$tap" 2>&1 </dev/null
    rc=$?
    read -r p f s < <(python3 scripts/tally.py --tap "$tap" "$rc")
    count package "$start" "$p" "$f" "$s" python3 scripts/tally.py --failures --tap "$tap" "$rc"
}

# The e2e suite under the native build's memcheck setup (tests/meson.build).
valgrind_stage() {
    local memcheck_log=$root/build/native/meson-logs/memcheck.log
    mkdir -p "$(dirname "$memcheck_log")" && : >"$memcheck_log"
    TEST_SETUP=memcheck TEST_SUITE=e2e meson_stage build/native
    awk '{ runs++; errors += $2; if ($1 == 1) { fatal++; held += $3 } else leaks += $3 }
         END { printf "valgrind: %d runs (%d fatal ends), %d errors, %d blocks lost at normal ends, %d held at fatal ends\n",
                      runs, fatal, errors, leaks, held }' "$memcheck_log" >&2
}

clang_stage() {
    CC=clang CXX=clang++ meson_stage build/fuzz -Dfuzzing=true \
        -Db_sanitize=address,undefined -Db_lundef=false
}

# The device's view of the binary: its stripped size and what it needs. The
# file's size follows the linker's segment alignment (64 KiB since Debian 13's
# binutils), so the size of what it loads comes with it.
armhf_size() {
    local bin=build/armhf/src/zem-stream-ctrl stripped needed text data
    [ -f "$bin" ] || return 0
    stripped=$(mktemp)
    arm-linux-gnueabihf-strip -o "$stripped" "$bin"
    needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    read -r text data _ < <(arm-linux-gnueabihf-size "$stripped" | tail -n 1)
    echo "armhf binary: $(stat -c %s "$stripped") bytes stripped, of which $text code and $data data loaded; NEEDED: ${needed% }" >&2
    rm -f "$stripped"
}

known=$(printf '%s\n' "${stages[@]}" | awk '{ print $1 }' | tr '\n' ' ')
for want in "$@"; do
    case " $known" in
    *" $want "*) ;;
    *) echo "usage: $0 [STAGE...]; stages: $known" >&2; exit 2 ;;
    esac
done

scripts/setup.sh test || exit 1

for entry in "${stages[@]}"; do
    read -r name run <<<"$entry"
    if [ $# != 0 ]; then
        case " $* " in
        *" $name "*) ;;
        *) continue ;;
        esac
    elif [[ $named_only == *" $name "* ]]; then
        continue
    fi
    echo "== $name" >&2
    # shellcheck disable=SC2086 # a function's name and its arguments
    $run
done
armhf_size

echo "$total_pass passed, $total_fail failed, $total_skip skipped"
[ "$total_fail" = 0 ]
