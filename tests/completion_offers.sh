#!/usr/bin/env bash
# Drives a command's bash completion as readline would: each line on standard
# input is a command line with the cursor at its end, its words split at
# blanks and a trailing blank starting an empty word; prints what is offered
# for it, sorted, on one line. Run in the directory whose files it may offer.
#   completion_offers.sh COMPLETION COMMAND <lines
set -u
framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || { echo "bash-completion is not installed" >&2; exit 77; }
# shellcheck disable=SC1090
. "$framework"
# shellcheck disable=SC1090
. "$1"
registered=$(complete -p "$2" 2>/dev/null)
function=$(sed -n 's/.*-F \([^ ]*\) .*/\1/p' <<<"$registered")
if [ -z "$function" ]; then
  echo "$2 has no completion function registered: '$registered'" >&2
  exit 1
fi
while IFS= read -r line; do
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  "$function" "$2" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | paste -sd ' ' -
done
