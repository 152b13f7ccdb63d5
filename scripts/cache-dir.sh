#!/bin/sh

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# Prints the folder, outside the clone, that keeps what later runs on this
# machine reuse (apt's downloads, the minimal systems), making it:
# ZSC_CACHE, else /var/cache/zem-stream-ctrl for root, else
# $XDG_CACHE_HOME/zem-stream-ctrl.
set -eu
if [ -n "${ZSC_CACHE-}" ]; then
    dir=$ZSC_CACHE
elif [ "$(id -u)" = 0 ]; then
    dir=/var/cache/zem-stream-ctrl
else
    dir=${XDG_CACHE_HOME:-$HOME/.cache}/zem-stream-ctrl
fi
mkdir -p "$dir"
echo "$dir"
