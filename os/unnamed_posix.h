// Files made with no name and linked into a directory once complete, on Linux, for the sink and the backup of os/ alone.
#ifndef KESTREL_OS_UNNAMED_POSIX_H
#define KESTREL_OS_UNNAMED_POSIX_H

#include <sys/types.h>

#include "os/platform.h"

#if KESTREL_LINUX
/// A new file in directory_fd that has no name yet; -1 with errno set.
int open_unnamed(int directory_fd, mode_t mode);
/// Gives an unnamed file a name; fails with EEXIST where the name is taken.
bool link_unnamed(int fd, int directory_fd, const char* name);
/// The error says the directory's file system makes no unnamed files, rather than that it takes none at all.
bool unnamed_unsupported(int error);
#endif

#endif
