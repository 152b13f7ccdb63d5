#!/bin/sh
# Builds the tool and runs it, with the given arguments, on the stand-in's
# built-in demo service (or on ZEM_SERVICE when that is set).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/native"

"$root/scripts/setup.sh" build
[ -f "$build/build.ninja" ] || meson setup "$build" "$root" >/dev/null
ninja -C "$build" >/dev/null
exec "$build/src/zem-stream-ctrl" "$@"
