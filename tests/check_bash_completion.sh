#!/usr/bin/env bash
# Checks kestrel's bash completion, one row per command line, driven as
# readline would by completion_offers.sh in a scratch directory of known
# files. Without bash-completion it skips.
#   check_bash_completion.sh completion/kestrel.bash
set -u
completion=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
check_rows=$(cd "$(dirname "$0")" && pwd)/check_completion_rows.sh

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir sub
touch notes.txt old.pdb SHOUT.PDB 'two words.pdb' data.bin

options='-a -b -c -n -r -t -u -w'
every_file='SHOUT.PDB data.bin notes.txt old.pdb sub two words.pdb'
databases='SHOUT.PDB old.pdb sub two words.pdb'
rows=$(cat <<EOF
kestrel -|$options
kestrel -a -|$options
kestrel -a -t TEXT -|$options
kestrel -b|-b
kestrel -c |
kestrel -c A|
kestrel -bc |
kestrel -n |
kestrel -at |
kestrel -cABCD |$every_file
kestrel -c ABCD |$every_file
kestrel -n -a |$every_file
kestrel |$every_file
kestrel n|notes.txt
kestrel -- |$every_file
kestrel -- -|
kestrel - |$databases
kestrel -a notes.txt |$databases
kestrel -a notes.txt o|old.pdb
kestrel -a notes.txt -|
kestrel -c ABCD notes.txt |$databases
kestrel -a notes.txt out.pdb |
EOF
)
bash "$check_rows" "$completion" kestrel <<<"$rows" || exit $?
echo "bash completion offers options, input files and .pdb outputs"
