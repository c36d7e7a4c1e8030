#!/usr/bin/env bash
# Checks kestrel-make's bash completion, one row per command line, driven as
# readline would by completion_offers.sh in a scratch directory of known
# files. Without bash-completion it skips.
#   check_make_completion.sh completion/kestrel-make.bash
set -u
completion=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
driver=$(cd "$(dirname "$0")" && pwd)/completion_offers.sh
framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || { echo "bash-completion is not installed: skipped"; exit 77; }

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
offered=$(cut -d'|' -f1 <<<"$rows" | bash "$driver" "$completion" kestrel-make) || exit 1
failed=0
while IFS='|' read -r line expected && IFS= read -r actual <&3; do
  if [ "$actual" != "$expected" ]; then
    echo "after '$line': expected '$expected', got '$actual'"
    failed=1
  fi
done <<<"$rows" 3<<<"$offered"
((failed)) && exit 1
echo "kestrel-make's bash completion offers its sub-commands, each one's options and files"
