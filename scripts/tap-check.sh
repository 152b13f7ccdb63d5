# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# shellcheck shell=bash
# shellcheck disable=SC2034 # n, status and why are the sourcing script's
# Sourced by the stages' scripts that print TAP. check DESCRIPTION LOG
# COMMAND...: one TAP line for COMMAND's outcome, its output in LOG, and the
# end of LOG after a failure; skipped with the reason while why is set. It
# counts in n and sets status to 1 on a failure.
n=0 status=0 why=""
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
