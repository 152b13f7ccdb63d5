#!/bin/sh

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# Bytes the metrics timer makes a device write per day: zem-stream-query
# --output, as the unit runs it, every 15 seconds into a fresh ext4 on a loop
# device, for 2, 100 and 500 streams of the benchmark's service, with the
# file fsynced (as it was) and without; the sectors the loop device was
# asked to write, scaled to a day. Root only; it mounts and unmounts its own
# images and leaves nothing behind. Writes bench/writes.md.
# Usage: bench/writes.sh BUILD_DIR [RUNS]   (RUNS 15 s apart, default 8)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
runs=${2:-8}
interval=15
[ "$(id -u)" = 0 ] || { echo "writes: needs root (mount -o loop)" >&2; exit 77; }
work=$(mktemp -d)
cleanup() {
    for m in "$work"/mnt-*; do mountpoint -q "$m" && umount "$m"; done
    rm -rf "$work"
}
trap cleanup EXIT
cc -shared -fPIC -o "$work/no-fsync.so" -x c - <<'C'
int fsync(int fd) { (void)fd; return 0; }
C
day=$((86400 / interval))

# measure N MODE: bytes a day, file bytes
measure() {
    n=$1 mode=$2 m=$work/mnt-$1-$2
    python3 -c "import sys; sys.path.insert(0, '$root/bench'); import gen_service; gen_service.write_service($n, '$work/svc-$n.gv')"
    truncate -s 64M "$work/img-$n-$mode" && mkfs.ext4 -q -F "$work/img-$n-$mode"
    mkdir -p "$m" && mount -o loop "$work/img-$n-$mode" "$m"
    dev=$(basename "$(findmnt -n -o SOURCE "$m")")
    preload=""
    [ "$mode" = fsync ] || preload=$work/no-fsync.so
    sync; sleep 6
    before=$(awk '{ print $7 }' "/sys/block/$dev/stat")
    i=0
    while [ $i -lt "$runs" ]; do
        ZEM_SERVICE=$work/svc-$n.gv LD_LIBRARY_PATH=$build/standin/libzem LD_PRELOAD=$preload \
            "$build/src/zem-stream-query" --format=prometheus -m settings -m info -m debug \
            --output="$m/zem-stream.prom"
        sleep $interval
        i=$((i + 1))
    done
    after=$(awk '{ print $7 }' "/sys/block/$dev/stat")
    size=$(stat -c %s "$m/zem-stream.prom")
    umount "$m"
    echo "$n $mode $(( (after - before) * 512 * day / runs )) $size"
}

for n in 2 100 500; do
    for mode in fsync no-fsync; do
        measure "$n" "$mode" &
    done
done >"$work/figures"
wait
sort -n -k1,1 -k2,2 "$work/figures" | awk -v day="$day" -v runs="$runs" -v kernel="$(uname -r)" '
    BEGIN {
        print "# Bytes the metrics timer writes a day"
        print ""
        print "`bench/writes.sh`: zem-stream-query --format=prometheus -m settings -m info -m debug --output, every 15 s (" day " runs a day), into a fresh 64 MiB ext4 (default options, commit every 5 s) on a loop device, on the benchmark'\''s service; the sectors written to the device over " runs " runs, scaled to a day. Linux " kernel "."
        print ""
        print "| streams | file | fsync | written a day | file bytes a day |"
        print "|---|---|---|---|---|"
    }
    { printf "| %d | %d bytes | %s | %.1f MB | %.1f MB |\n", $1, $4, ($2 == "fsync" ? "yes" : "no"), $3 / 1e6, $4 * day / 1e6 }'  >"$root/bench/writes.md"
cat "$root/bench/writes.md"
