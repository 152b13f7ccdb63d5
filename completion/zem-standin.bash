# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# bash completion for zem-standin: its options, file names after the options
# that take one, then the command it runs, completed by that command's own
# completion, which for zem-stream-ctrl lists the ids of the runner's service.
# shellcheck shell=bash

# A word as the shell will pass it: quotes taken off where bash-completion
# can do it, a leading ~ expanded.
_zem_standin_word()
{
    local word=$1
    if declare -F _comp_dequote >/dev/null; then
        _comp_dequote "$word" && word=$REPLY
    elif declare -F __dequote >/dev/null; then
        local ret
        __dequote "$word" && word=$ret
    fi
    printf '%s' "${word/#\~/$HOME}"
}

# Sets _zem_standin_at to the index in COMP_WORDS of the command (0 while the
# words are still the runner's options) and _zem_standin_service to the
# --service FILE given before it.
_zem_standin_scan()
{
    local i=1 value
    _zem_standin_at=0
    _zem_standin_service=
    while ((i < COMP_CWORD)); do
        case ${COMP_WORDS[i]} in
        --service | --trace | --record | --write-demo)
            value=$((i + 1))
            [[ ${COMP_WORDS[value]} == = ]] && ((value++))
            if [[ ${COMP_WORDS[i]} == --service ]] && ((value < COMP_CWORD)); then
                _zem_standin_service=${COMP_WORDS[value]}
            fi
            i=$((value + 1))
            continue
            ;;
        --)
            _zem_standin_at=$((i + 1))
            return
            ;;
        -*) ;;
        *)
            _zem_standin_at=$i
            return
            ;;
        esac
        ((i++))
    done
}

_zem_standin_files()
{
    if declare -F _filedir >/dev/null; then
        _filedir
    else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}

# The command's own completion, as if its words were the whole line; what
# bash-completion's _command_offset does, for a shell without it.
_zem_standin_offset()
{
    local at=$1 i spec func
    for ((i = 0; i < at; i++)); do
        COMP_LINE=${COMP_LINE#*"${COMP_WORDS[i]}"}
    done
    COMP_LINE=${COMP_LINE#"${COMP_LINE%%[! ]*}"}
    COMP_POINT=${#COMP_LINE}
    COMP_WORDS=("${COMP_WORDS[@]:at}")
    ((COMP_CWORD -= at))
    cur=${COMP_WORDS[COMP_CWORD]}
    spec=$(complete -p -- "${COMP_WORDS[0]}" 2>/dev/null)
    if [[ $spec =~ \ -F\ ([^ ]+) ]]; then
        func=${BASH_REMATCH[1]}
        COMPREPLY=()
        "$func" "${COMP_WORDS[0]}" "$cur" "${COMP_WORDS[COMP_CWORD - 1]}"
    else
        _zem_standin_files
    fi
}

_zem_standin_command()
{
    local at=$_zem_standin_at runner
    runner=$(_zem_standin_word "${COMP_WORDS[0]}")
    if ((COMP_CWORD == at)); then
        # The command's name: a file by its path, or one on the PATH the
        # runner gives it, which a build tree's runner leads with its tool.
        if [[ $cur == */* ]]; then
            _zem_standin_files
        else
            local path
            path=$("$runner" -- printenv PATH 2>/dev/null) || path=$PATH
            mapfile -t COMPREPLY < <(PATH=$path compgen -c -- "$cur")
        fi
        return
    fi
    # zem-stream-ctrl's and zem-stream-query's completions ask the program
    # through this, which gives it the service the command would run on; the
    # trace and a recording stay out.
    local -a _zem_stream_ctrl_runner=("$runner")
    if [[ -n $_zem_standin_service ]]; then
        _zem_stream_ctrl_runner+=(--service "$(_zem_standin_word "$_zem_standin_service")")
    fi
    _zem_stream_ctrl_runner+=(--)
    if declare -F _comp_command_offset >/dev/null; then
        _comp_command_offset "$at"
    elif declare -F _command_offset >/dev/null; then
        _command_offset "$at"
    else
        _zem_standin_offset "$at"
    fi
}

_zem_standin()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local _zem_standin_at _zem_standin_service
    COMPREPLY=()
    _zem_standin_scan
    if ((_zem_standin_at > 0)); then
        _zem_standin_command
        return
    fi

    # --option=VALUE: bash splits the = off as a word of its own.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    case $prev in
    --service | --trace | --record | --write-demo)
        _zem_standin_files
        return
        ;;
    esac
    [[ ${COMP_WORDS[COMP_CWORD]} == = ]] && return

    case $cur in
    -*)
        mapfile -t COMPREPLY < <(compgen -W '--service --trace --write-demo --record
            --allow-changes --help --version -h' -- "$cur")
        ;;
    *)
        # The command may come without -- before it.
        _zem_standin_at=$COMP_CWORD
        _zem_standin_command
        ;;
    esac
} &&
    complete -F _zem_standin zem-standin
