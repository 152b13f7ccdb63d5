#!/bin/bash
# Builds and runs every test; ends with the line "N passed, N failed".
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1
jobs=$(nproc)
total_pass=0
total_fail=0

scripts/setup.sh test || exit 1

# stage NAME BUILD_DIR [meson setup options...]: configure, build and test one build.
# TEST_ARGS, when set, is added to meson test's arguments (e.g. --suite fuzz).
stage() {
    local name=$1 dir=$2 start=$SECONDS
    shift 2
    local log="$dir.log"
    mkdir -p "$(dirname "$dir")"
    echo "== $name" >&2
    if ! { [ -f "$dir/build.ninja" ] || meson setup "$dir" "$@" >"$log" 2>&1; } ||
        ! ninja -C "$dir" >>"$log" 2>&1; then
        echo "$name: build failed, see $log" >&2
        tail -20 "$log" >&2
        total_fail=$((total_fail + 1))
        return
    fi
    # shellcheck disable=SC2086 # TEST_ARGS is a list of words
    meson test -C "$dir" --num-processes "$jobs" --print-errorlogs ${TEST_ARGS-} >>"$log" 2>&1
    read -r p f < <(python3 scripts/tally.py "$dir")
    echo "$name: $p passed, $f failed ($((SECONDS - start)) s)" >&2
    [ "$f" = 0 ] || grep -E '^(not ok|# )' "$dir/meson-logs/testlog.txt" | head -60 >&2
    total_pass=$((total_pass + p))
    total_fail=$((total_fail + f))
}

# package: build the armhf packages (no tests: the armhf stage runs them) from
# a copy of the tree, as dpkg-buildpackage writes into the folder above it,
# then check what they hold.
package_stage() {
    local dir=$root/build/package start=$SECONDS
    local log=$dir.log tap=$dir/checks.tap
    echo "== package" >&2
    rm -rf "$dir" && mkdir -p "$dir/src"
    git ls-files -z --cached --others --exclude-standard |
        xargs -0 cp --parents -t "$dir/src"
    if ! (cd "$dir/src" && DEB_BUILD_OPTIONS="parallel=$jobs" \
        dpkg-buildpackage -aarmhf -Pcross,nocheck -us -uc -b) >"$log" 2>&1; then
        echo "package: build failed, see $log" >&2
        tail -20 "$log" >&2
        total_fail=$((total_fail + 1))
        return
    fi
    PYTHONPATH=$root/tests/lib PYTHONDONTWRITEBYTECODE=1 ZSC_DEBS=$dir \
        ZSC_WRAPPER="qemu-arm -L /" pytest-3 --tap tests/package/test_package.py >"$tap" 2>&1
    local rc=$? p f
    p=$(grep -c '^ok' "$tap")
    f=$(grep -c '^not ok' "$tap")
    [ "$rc" = 0 ] || [ "$f" != 0 ] || f=1
    echo "package: $p passed, $f failed ($((SECONDS - start)) s)" >&2
    [ "$f" = 0 ] || grep -E '^(not ok|# )' "$tap" | head -60 >&2
    total_pass=$((total_pass + p))
    total_fail=$((total_fail + f))
}

# The native stage's sdk suite (tests/sdk/) also makes device builds against
# fake SDKs, natively and for armhf, each with two jobs.
stage native build/native
stage armhf build/armhf --cross-file cross/armhf.txt
package_stage

# The whole suite on an AddressSanitizer and UndefinedBehaviorSanitizer build;
# tests/meson.build sets the sanitizers' options.
stage asan build/asan -Db_sanitize=address,undefined -Db_lundef=false

# The end-to-end cases again on the native build, each run of the program
# under valgrind's memcheck (tests/memcheck.py says what counts).
memcheck_log=$root/build/memcheck.log
mkdir -p build && : >"$memcheck_log"
ZSC_WRAPPER="python3 $root/tests/memcheck.py" ZSC_MEMCHECK_LOG=$memcheck_log \
    TEST_ARGS="--suite e2e" stage valgrind build/native
awk '{ runs++; errors += $2; if ($1 == 1) { fatal++; held += $3 } else leaks += $3 }
     END { printf "valgrind: %d runs (%d fatal ends), %d errors, %d blocks lost at normal ends, %d held at fatal ends\n",
                  runs, fatal, errors, leaks, held }' "$memcheck_log" >&2

# The whole suite again on clang's sanitizers, which check more than gcc's,
# with the libFuzzer targets (fuzz/), each for a fixed number of inputs.
CC=clang CXX=clang++ stage clang-fuzz build/fuzz -Dfuzzing=true \
    -Db_sanitize=address,undefined -Db_lundef=false

# The device's view of the binary: its stripped size and what it needs.
armhf_bin=build/armhf/src/zem-stream-ctrl
if [ -f "$armhf_bin" ]; then
    stripped=$(mktemp)
    arm-linux-gnueabihf-strip -o "$stripped" "$armhf_bin"
    needed=$(readelf -d "$armhf_bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    echo "armhf binary: $(stat -c %s "$stripped") bytes stripped; NEEDED: ${needed% }" >&2
    rm -f "$stripped"
fi

echo "$total_pass passed, $total_fail failed"
[ "$total_fail" = 0 ]
