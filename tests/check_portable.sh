#!/bin/sh
# For the portable build: no Linux-only header may be included outside
# KESTREL_LINUX, and the binary may call no Linux-only function.
source_dir=$1
binary=$2
status=0

# Each source is preprocessed as the portable build sees it, with its system
# includes turned into plain lines, so that only the directives that survive
# the portable branch show up.
for file in "$source_dir"/app/*.cpp "$source_dir"/app/*.h "$source_dir"/cli/*.cpp \
            "$source_dir"/pdb/*.cpp "$source_dir"/text/*.cpp; do
  case $file in *_test.cpp|*_windows.cpp|*/posix_windows.h) continue ;; esac
  found=$(sed 's|^#include <\(.*\)>|kestrel_system_header \1|' "$file" |
          ${CXX:-c++} -E -P -x c++ -std=c++17 -DKESTREL_PORTABLE -I"$source_dir" - 2>/dev/null |
          grep -E '^kestrel_system_header (linux/|sys/(xattr|vfs|statfs|file|ioctl|sysmacros|sendfile|syscall|prctl)\.h)')
  if [ -n "$found" ]; then
    echo "${file#"$source_dir"/}: $found"
    status=1
  fi
done

# Only ELF binaries list their calls this way; elsewhere the header check stands alone.
if ! nm -D --undefined-only "$binary" >/dev/null 2>&1; then
  echo "nm cannot list the calls of $binary: only the headers were checked"
  exit $status
fi
linux_only='copy_file_range|fallocate|fallocate64|statx|flock|fstatfs|fstatfs64|statfs|statfs64|flistxattr|fgetxattr|fsetxattr|fremovexattr|listxattr|getxattr|setxattr|fdatasync|openat2|syscall|sendfile|sendfile64|splice|ioctl|syncfs'
calls=$(nm -D --undefined-only "$binary" | awk '{print $NF}' | sed 's/@.*//' | grep -xE "$linux_only")
if [ -n "$calls" ]; then
  echo "the portable binary calls Linux-only functions:" $calls
  status=1
fi
[ $status -eq 0 ] && echo "no Linux-only header or call in the portable build"
exit $status
