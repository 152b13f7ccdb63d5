#!/bin/sh

# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# One of the ecosystem's linters on the whole source tree, as a test: every
# shell script and the bash completion go to shellcheck, every Python file to
# pyflakes3; wrap-and-sort finds debian/ as it would write it, reuse finds
# every file's licence and copyright.
# Usage: lint.sh shellcheck|pyflakes3|wrap-and-sort|reuse SOURCE_ROOT
# Status 77, which meson counts as skipped, when the linter is not installed.
set -eu
tool=$1
cd "$2"
if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed"
    exit 77
fi

case $tool in
wrap-and-sort)
    [ -d debian ] || { echo "no debian/ in this tree"; exit 77; }
    copy=$(mktemp -d)
    trap 'rm -rf "$copy"' EXIT
    cp -R debian "$copy/"
    wrap-and-sort -ast -d "$copy/debian" >/dev/null
    # Debian 12's wrap-and-sort sorts debhelper-compat among the others,
    # later ones put it first; its place is the one thing not compared.
    status=0
    for file in $(cd debian && find . -type f); do
        grep -v '^ debhelper-compat ' "debian/$file" >"$copy/ours"
        grep -v '^ debhelper-compat ' "$copy/debian/$file" >"$copy/theirs"
        cmp -s "$copy/ours" "$copy/theirs" ||
            { echo "debian/$file is not as wrap-and-sort -ast writes it:"; diff "$copy/ours" "$copy/theirs"; status=1; }
    done
    [ "$status" != 0 ] || echo "debian/ as wrap-and-sort -ast writes it"
    exit "$status" ;;
reuse)
    exec reuse lint ;;
esac

# The tracked files of a checkout, or every file of an unpacked tarball but
# its build folders.
tree_files() {
    git ls-files 2>/dev/null ||
        find . -type f ! -path './.git/*' ! -path './build*' | sed 's|^\./||'
}

# A file is the linter's by its name or, for scripts without one, its #! line.
is_shell() {
    case $1 in
    *.sh | *.bash) return 0 ;;
    esac
    head -n 1 "$1" | grep -Eq '^#!.*[/ ](ba|da)?sh( |$)'
}

is_python() {
    case $1 in
    *.py) return 0 ;;
    esac
    head -n 1 "$1" | grep -Eq '^#!.*[/ ]python3?( |$)'
}

case $tool in
shellcheck) wanted=is_shell ;;
*) wanted=is_python ;;
esac
list=$(mktemp)
trap 'rm -f "$list"' EXIT
tree_files | while IFS= read -r f; do
    if [ -f "$f" ] && "$wanted" "$f"; then
        printf '%s\n' "$f"
    fi
done >"$list"

if [ ! -s "$list" ]; then
    echo "no file for $tool found under $2"
    exit 1
fi
echo "$tool on $(wc -l <"$list") files"
case $tool in
shellcheck) xargs -d '\n' shellcheck -f gcc <"$list" ;;
*) xargs -d '\n' "$tool" <"$list" ;;
esac
