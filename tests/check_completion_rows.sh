#!/usr/bin/env bash
# Checks a command's bash completion against rows "COMMAND LINE|WHAT IS
# OFFERED" on standard input, each line driven by completion_offers.sh in the
# current directory; names every row that differs. Exits 77 without
# bash-completion.
#   check_completion_rows.sh COMPLETION COMMAND <rows
set -u
rows=$(cat)
offered=$(cut -d'|' -f1 <<<"$rows" | bash "$(dirname "$0")/completion_offers.sh" "$1" "$2") || exit $?
failed=0
while IFS='|' read -r line expected && IFS= read -r actual <&3; do
  if [ "$actual" != "$expected" ]; then
    echo "after '$line': expected '$expected', got '$actual'"
    failed=1
  fi
done <<<"$rows" 3<<<"$offered"
exit "$failed"
