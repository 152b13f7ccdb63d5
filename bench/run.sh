#!/bin/sh

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# The benchmark in one command: builds the program and the floor programs
# (build-bench/), runs them under valgrind, prints the figures and writes them
# to bench/results.md, or with --ns to build-bench/bench/results.md. Options
# go to bench.py (e.g. --ns 1,10 --jobs 2).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
cross=${BENCH_ARMHF_BUILD:-$root/build-bench-armhf}

"$root/scripts/setup.sh" test

logs=${TMPDIR:-/tmp}
log=$logs/zsc-bench-build.log
# Its largest service files (10,000 streams, about 9 MB) are past the
# stand-in's usual bound.
if ! { [ -f "$build/build.ninja" ] || meson setup "$build" "$root" >"$log" 2>&1; } ||
    ! ninja -C "$build" >>"$log" 2>&1; then
    echo "bench: build failed, see $log" >&2
    exit 1
fi

# The device's binary size: our own cross build, else the test script's.
armhf=""
if { [ -f "$cross/build.ninja" ] ||
     meson setup "$cross" "$root" --cross-file "$root/cross/armhf.txt" >"$logs/zsc-bench-armhf.log" 2>&1; } &&
   ninja -C "$cross" src/zem-stream-ctrl >>"$logs/zsc-bench-armhf.log" 2>&1; then
    armhf=$cross
elif [ -f "$root/build/armhf/src/zem-stream-ctrl" ]; then
    armhf=$root/build/armhf
else
    echo "bench: no armhf build, see $logs/zsc-bench-armhf.log" >&2
fi

export PYTHONDONTWRITEBYTECODE=1
exec python3 "$root/bench/bench.py" --build "$build" ${armhf:+--armhf "$armhf"} "$@"
