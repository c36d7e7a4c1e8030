#!/usr/bin/env bash
# Checks kestrel's bash completion, one row per command line, driven as
# readline would by completion_offers.sh in a scratch directory of known
# files. Without bash-completion it skips.
#   check_bash_completion.sh completion/kestrel.bash
set -u
completion=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
driver=$(cd "$(dirname "$0")" && pwd)/completion_offers.sh
framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || { echo "bash-completion is not installed: skipped"; exit 77; }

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
offered=$(cut -d'|' -f1 <<<"$rows" | bash "$driver" "$completion" kestrel) || exit 1
failed=0
while IFS='|' read -r line expected && IFS= read -r actual <&3; do
  if [ "$actual" != "$expected" ]; then
    echo "after '$line': expected '$expected', got '$actual'"
    failed=1
  fi
done <<<"$rows" 3<<<"$offered"

if ((failed)); then
  exit 1
fi
echo "bash completion offers options, input files and .pdb outputs"
