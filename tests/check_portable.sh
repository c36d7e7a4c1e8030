#!/bin/sh
# For the portable build: no Linux-only header may be included outside
# KESTREL_LINUX, which the portable build sets to 0, and no object of the programs may call a Linux-only function.
source_dir=$1
shift
status=0

# Each source is preprocessed as the portable build sees it, with its system
# includes turned into plain lines, so that only the directives that survive
# the portable branch show up.
for file in "$source_dir"/app/*.cpp "$source_dir"/app/*.h "$source_dir"/os/*.cpp "$source_dir"/os/*.h \
            "$source_dir"/dump/*.cpp "$source_dir"/dump/*.h "$source_dir"/base/*.h "$source_dir"/cli/*.cpp \
            "$source_dir"/pdb/*.cpp "$source_dir"/text/*.cpp "$source_dir"/ebook/*.cpp; do
  case $file in *_test.cpp|*_windows.cpp|*/windows_*.cpp) continue ;; esac
  found=$(sed 's|^#include <\(.*\)>|kestrel_system_header \1|' "$file" |
          ${CXX:-c++} -E -P -x c++ -std=c++17 -DKESTREL_LINUX=0 -DKESTREL_SINK_RECORD='"os/sink_posix.h"' \
                     -I"$source_dir" - 2>/dev/null |
          grep -E '^kestrel_system_header (linux/|sys/(xattr|vfs|statfs|file|ioctl|sysmacros|sendfile|syscall|prctl)\.h)')
  if [ -n "$found" ]; then
    echo "${file#"$source_dir"/}: $found"
    status=1
  fi
done

linux_only='copy_file_range|fallocate|fallocate64|statx|flock|fstatfs|fstatfs64|statfs|statfs64|fdatasync'
linux_only="$linux_only|flistxattr|fgetxattr|fsetxattr|fremovexattr|listxattr|getxattr|setxattr"
linux_only="$linux_only|openat2|syscall|sendfile|sendfile64|splice|ioctl|syncfs|sched_getaffinity|__sched_cpucount"
# The objects and archives of kestrel's own code: the linked programs also
# carry a static C++ runtime, which may call what it likes.
command -v nm >/dev/null 2>&1 || { echo "nm is not installed: only the headers were checked"; exit $status; }
for object in "$@"; do
  calls=$(nm -u "$object" 2>/dev/null | awk '{print $NF}' | sed 's/@.*//' | grep -xE "_?($linux_only)" | sort -u)
  if [ -n "$calls" ]; then
    echo "${object##*/} calls Linux-only functions:" $calls
    status=1
  fi
done
[ $status -eq 0 ] && echo "no Linux-only header or call in the portable build"
exit $status
