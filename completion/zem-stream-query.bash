# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# bash completion for zem-stream-query: its options, the map names after
# -m/--map, the forms after --format, and the ids of the running streams after
# -i/--id (from its own --ids, which reads no map and changes nothing).
# shellcheck shell=bash
# The build puts words.bash, the words around the cursor, at its end.
#
# Under a runner (zem-standin's completion) --ids runs through the words that
# runner's completion leaves in _zem_stream_ctrl_runner, so that the ids are
# those of the runner's service. A Tab is no call of the user's: it goes into
# neither the user's trace nor a recording.

_zem_stream_query()
{
    # shellcheck disable=SC2034 # words and cword are set by _zem_stream_words
    local cur prev words cword split=false
    _zem_stream_words || return

    case $prev in
    -i | --id)
        local ids
        # shellcheck disable=SC2154 # set, where at all, by the runner's completion
        ids=$(env -u ZEM_TRACE -u ZEM_RECORD "${_zem_stream_ctrl_runner[@]}" \
            "${COMP_WORDS[0]/#\~/$HOME}" --ids 2>/dev/null)
        mapfile -t COMPREPLY < <(compgen -W "$ids" -- "$cur")
        return
        ;;
    -m | --map)
        mapfile -t COMPREPLY < <(compgen -W 'settings info debug' -- "$cur")
        return
        ;;
    --format)
        mapfile -t COMPREPLY < <(compgen -W 'json jsonl prometheus' -- "$cur")
        return
        ;;
    -o | --output)
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
        ;;
    -s | --select)
        return
        ;;
    esac
    $split && return

    local long='--id --map --select --format --service-state --output --ids --version --help'
    case $cur in
    --*) mapfile -t COMPREPLY < <(compgen -W "$long" -- "$cur") ;;
    -*) mapfile -t COMPREPLY < <(compgen -W "-i -m -s -o -h $long" -- "$cur") ;;
    esac
} &&
    complete -F _zem_stream_query zem-stream-query
