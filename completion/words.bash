# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# The words around the cursor for zem-stream-ctrl's and zem-stream-query's
# completions; the build puts this file at the end of each of them.
# shellcheck shell=bash

# Sets the caller's cur, prev, words, cword and split (true after a --long=):
# bash-completion's _init_completion -s where it is loaded, else by hand.
# shellcheck disable=SC2034 # the caller's variables
_zem_stream_words()
{
    if declare -F _init_completion >/dev/null; then
        _init_completion -s
        return
    fi
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    if [[ $cur == = ]]; then
        cur=
        split=true
    elif [[ $prev == = ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
        split=true
    fi
}
