# bash completion for zem-stream-ctrl: its options, and the ids of the running
# streams after -i/--id (read from the tool's own --list, which changes nothing).

# Prints the Id column of `zem-stream-ctrl --list`, one id a line. A row
# starts with the decimal channel, so the first "0x" in it begins the id; a
# wide channel may touch the id without a space in between.
_zem_stream_ctrl_ids()
{
    local line rest
    "$1" --list 2>/dev/null | while IFS= read -r line; do
        [[ $line == *$'\e[1m'* || $line != *0x* ]] && continue
        rest=${line#*0x}
        rest=${rest%%[!0-9a-f]*}
        [[ -n $rest ]] && printf '0x%s\n' "$rest"
    done
}

_zem_stream_ctrl()
{
    local cur prev words cword split=false
    if declare -F _init_completion >/dev/null; then
        _init_completion -s || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        if [[ $cur == = ]]; then
            cur=
            split=true
        elif [[ $prev == = ]]; then
            prev=${COMP_WORDS[COMP_CWORD - 2]}
            split=true
        fi
    fi

    local long='--list --extra --id --framerate --gop_length --bitrate
        --qvl_strength --force-keyframe --qp_i --qp_p --qp_b --settings --info
        --debug --debug-list --print --q_soft --q_hard --q_buffering
        --l_max_encoded --l_max_raw --select --help'
    local short='-l -e -i -f -g -b -z -q -Q -w -S -I -d -D -p -h'

    case $prev in
    -i | --id)
        local cmd=${COMP_WORDS[0]/#\~/$HOME}
        COMPREPLY=($(compgen -W "$(_zem_stream_ctrl_ids "$cmd")" -- "$cur"))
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
    --*) COMPREPLY=($(compgen -W "$long" -- "$cur")) ;;
    -*) COMPREPLY=($(compgen -W "$short $long" -- "$cur")) ;;
    esac
} &&
    complete -F _zem_stream_ctrl zem-stream-ctrl
