#!/bin/sh
# No code of kestrel's own runs before main: an object at namespace scope with
# a constructor or a destructor leaves a _GLOBAL__sub_I_ function in its
# object file, the compiler's start-up call for it. The archives and objects
# given are kestrel's own; the C++ runtime linked into the programs has its own.
#   check_start_up.sh NM ARCHIVE_OR_OBJECT...
nm=$1
shift
command -v "$nm" >/dev/null 2>&1 || { echo "$nm is not installed: cannot look into the objects"; exit 77; }
status=0
for object in "$@"; do
  if ! symbols=$("$nm" -A "$object" 2>&1); then
    echo "cannot read $object: $symbols"
    status=1
    continue
  fi
  found=$(printf '%s\n' "$symbols" | grep '_GLOBAL__sub_I')
  if [ -n "$found" ]; then
    echo "${object##*/} runs code before main:"
    printf '%s\n' "$found"
    status=1
  fi
done
[ $status -eq 0 ] && echo "no start-up code in $# objects"
exit $status
