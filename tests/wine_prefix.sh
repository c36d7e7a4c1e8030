#!/bin/sh
# Makes the tests' own wine prefix once, so that no test waits for its first
# start, and keeps a wine server running a while for the tests to share.
prefix=$1
command -v wine >/dev/null 2>&1 || { echo "wine is not installed: the Windows tests skip"; exit 77; }
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if ! wineboot --init >/dev/null 2>&1 || ! wineserver -w; then
  echo "wine cannot start here: the Windows tests skip"
  exit 77
fi
# It quits by itself 10 s after the last test left it.
wineserver -p10 >/dev/null 2>&1
echo "wine prefix ready in $prefix"
