# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# bash completion for zem-stream-ctrl: its options, and the ids of the running
# streams after -i/--id (read from zem-stream-query --ids where it is installed,
# which lists a stream whose maps fail too, else from the tool's own --list;
# neither changes anything).
# shellcheck shell=bash
# The build puts words.bash, the words around the cursor, at its end.
#
# Ids come from the service the tool finds itself: an exported ZEM_SERVICE is
# followed, but an assignment written before the command on the same line is
# not, as bash never shows it to a completion function.

# Prints the ids as hexadecimal digits padded as the --list table pads them,
# one id a line: from zem-stream-query --ids, or else from the Id column of
# `zem-stream-ctrl --list`. A row starts with the decimal channel, so the first
# "0x" in it begins the id; a wide channel may touch the id without a space.
# Completing under a runner (zem-standin's completion), the tool is run
# through the words that runner's completion leaves in _zem_stream_ctrl_runner.
# A Tab is no call of the user's: it goes into neither the user's trace nor
# a recording.
_zem_stream_ctrl_ids()
{
    local line rest query
    query=$(_zem_stream_ctrl_query "$1")
    if [[ -n $query ]]; then
        # shellcheck disable=SC2154 # set, where at all, by the runner's completion
        env -u ZEM_TRACE -u ZEM_RECORD "${_zem_stream_ctrl_runner[@]}" "$query" --ids 2>/dev/null | while IFS= read -r line; do
            [[ $line =~ ^[0-9]+$ ]] && printf '%04x\n' "$((10#$line))"
        done
        return
    fi
    env -u ZEM_TRACE -u ZEM_RECORD "${_zem_stream_ctrl_runner[@]}" "$1" --list 2>/dev/null | while IFS= read -r line; do
        [[ $line == *$'\e[1m'* || $line != *0x* ]] && continue
        rest=${line#*0x}
        rest=${rest%%[!0-9a-f]*}
        [[ -n $rest ]] && printf '%s\n' "$rest"
    done
}

# The zem-stream-query installed with the tool named $1: in its folder when it
# is named by a path, else on PATH; nothing where there is none.
_zem_stream_ctrl_query()
{
    if [[ $1 == */* ]]; then
        [[ -x ${1%/*}/zem-stream-query ]] && printf '%s' "${1%/*}/zem-stream-query"
    else
        type -P zem-stream-query
    fi
}

# Each id in the form being typed: hexadecimal as the table pads it (also for
# nothing typed yet), hexadecimal without padding, or decimal. A 0 not followed
# by x starts an octal number, which no one types for an id.
_zem_stream_ctrl_id_words()
{
    local cur=$1 x=${1:1:1} hex
    x=${x:-x}
    for hex in $2; do
        case $cur in
        '' | 0 | 0[xX] | 0[xX]0*) printf '0%s%s\n' "$x" "$hex" ;;
        0[xX]*) printf '0%s%x\n' "$x" "$((16#$hex))" ;;
        *) printf '%d\n' "$((16#$hex))" ;;
        esac
    done
}

_zem_stream_ctrl()
{
    # shellcheck disable=SC2034 # words and cword are set by _zem_stream_words
    local cur prev words cword split=false
    _zem_stream_words || return

    local long='--list --extra --id --framerate --gop_length --bitrate
        --qvl_strength --force-keyframe --qp_i --qp_p --qp_b --settings --info
        --debug --debug-list --print --q_soft --q_hard --q_buffering
        --l_max_encoded --l_max_raw --select --help'
    local short='-l -e -i -f -g -b -z -q -Q -w -S -I -d -D -p -h'

    case $prev in
    -i | --id)
        local cmd=${COMP_WORDS[0]/#\~/$HOME} ids
        ids=$(_zem_stream_ctrl_ids "$cmd")
        mapfile -t COMPREPLY < <(compgen -W "$(_zem_stream_ctrl_id_words "$cur" "$ids")" -- "$cur")
        return
        ;;
    -f | --framerate | -g | --gop_length | -b | --bitrate | -z | --qvl_strength | \
        -q | --qp_i | -Q | --qp_p | -w | --qp_b | --q_soft | --q_hard | \
        --q_buffering | --l_max_encoded | --l_max_raw | --select)
        return
        ;;
    esac
    $split && return

    case $cur in
    --*) mapfile -t COMPREPLY < <(compgen -W "$long" -- "$cur") ;;
    -*) mapfile -t COMPREPLY < <(compgen -W "$short $long" -- "$cur") ;;
    esac
} &&
    complete -F _zem_stream_ctrl zem-stream-ctrl
