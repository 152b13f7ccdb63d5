#!/bin/sh

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# Builds the tool and runs it, with the given arguments, on the stand-in's
# built-in demo service (or on ZEM_SERVICE when that is set).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/native"
log="$build.log"

"$root/scripts/setup.sh" build
mkdir -p "$root/build"
: >"$log"
# Only the tool and the stand-in it links: the tests need more than setup's
# build set, and the demo needs none of them.
if ! { [ -f "$build/build.ninja" ] || meson setup "$build" "$root" >>"$log" 2>&1; } ||
    ! meson compile -C "$build" src/zem-stream-ctrl >>"$log" 2>&1; then
    echo "demo: the build failed; the end of $log:" >&2
    tail -n 20 "$log" >&2
    exit 1
fi
exec "$build/src/zem-stream-ctrl" "$@"
