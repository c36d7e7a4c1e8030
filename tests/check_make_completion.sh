#!/usr/bin/env bash
# Checks kestrel-make's bash completion, one row per command line, driven as
# readline would by completion_offers.sh in a scratch directory of known
# files. Without bash-completion it skips.
#   check_make_completion.sh completion/kestrel-make.bash
set -u
completion=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
check_rows=$(cd "$(dirname "$0")" && pwd)/check_completion_rows.sh

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir notes
touch gpl.txt old.pdb

rows=$(cat <<EOF
kestrel-make |--help --version -V -h book memos
kestrel-make b|book
kestrel-make book -|--help --keep-characters --name= --output= --paragraphs --plain --version -V -h -n -o
kestrel-make memos -|--help --keep-characters --keep-empty --name= --output= --pmem --split --version -V -h -n -o
kestrel-make book --pl|--plain
kestrel-make memos --s|--split
kestrel-make book -n |
kestrel-make book |gpl.txt notes old.pdb
kestrel-make memos -o |gpl.txt notes old.pdb
EOF
)
bash "$check_rows" "$completion" kestrel-make <<<"$rows" || exit $?
echo "kestrel-make's bash completion offers its sub-commands, each one's options and files"
