#!/bin/sh

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# Runs one fuzz target: run.sh BINARY SEED_DIR WORK_DIR [libFuzzer flags...]
# New inputs go to WORK_DIR/corpus and crashes to WORK_DIR/, never into the tree.
set -eu
bin=$1 seeds=$2 work=$3
shift 3
dict="$seeds.dict"
mkdir -p "$work/corpus"
# libFuzzer's own failure status, 77, would read as a skip to meson.
set -- "$@" -artifact_prefix="$work/" -print_final_stats=1 -error_exitcode=1 -timeout_exitcode=1
[ -f "$dict" ] && set -- "$@" -dict="$dict"
exec "$bin" "$@" "$work/corpus" "$seeds"
