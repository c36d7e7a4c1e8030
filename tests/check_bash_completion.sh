#!/usr/bin/env bash
# Drives kestrel's bash completion as readline would, one row per command line,
# in a scratch directory of known files. Without bash-completion it skips.
#   check_bash_completion.sh completion/kestrel.bash
set -u
completion=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || { echo "bash-completion is not installed: skipped"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir sub
touch notes.txt old.pdb SHOUT.PDB 'two words.pdb' data.bin

# shellcheck disable=SC1090
. "$framework"
# shellcheck disable=SC1090
. "$completion"

registered=$(complete -p kestrel 2>/dev/null)
function=$(sed -n 's/.*-F \([^ ]*\) .*/\1/p' <<<"$registered")
if [ -z "$function" ]; then
  echo "kestrel has no completion function registered: '$registered'"
  exit 1
fi

# What the completion offers for a command line, the cursor at its end: the
# words split at blanks, a trailing blank starting an empty word.
offers() {
  local line=$1
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  "$function" kestrel "$cur" "$prev"
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | paste -sd ' ' -
}

options='-a -b -c -n -r -t -u -w'
every_file='SHOUT.PDB data.bin notes.txt old.pdb sub two words.pdb'
databases='SHOUT.PDB old.pdb sub two words.pdb'
failed=0
while IFS='|' read -r line expected; do
  actual=$(offers "$line")
  if [ "$actual" != "$expected" ]; then
    echo "after '$line': expected '$expected', got '$actual'"
    failed=1
  fi
done <<EOF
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

if ((failed)); then
  exit 1
fi
echo "bash completion offers options, input files and .pdb outputs"
