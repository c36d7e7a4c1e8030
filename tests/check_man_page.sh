#!/bin/sh
# Renders the man page with warnings on; any warning fails, a missing man skips.
#   check_man_page.sh PAGE [TEXT OF ITS NAME LINE]
page=$1
name=${2:-kestrel - embed a file}
command -v man >/dev/null 2>&1 || { echo "man is not installed: skipped"; exit 77; }
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings"
  exit 1
fi
MANWIDTH=80 man -l "$page" 2>/dev/null | grep -qF -- "$name" || { echo "NAME section not rendered"; exit 1; }
echo "man page renders without warnings"
