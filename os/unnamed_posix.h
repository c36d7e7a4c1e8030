// Files made without a name and linked into their place once complete, on Linux, for the sink and the backup alone.
#ifndef KESTREL_OS_UNNAMED_POSIX_H
#define KESTREL_OS_UNNAMED_POSIX_H

#include <sys/types.h>

namespace kestrel {

/// A new file in directory_fd with no name, open for reading and writing; -1
/// with errno set, EOPNOTSUPP where no name could be given to it later.
int open_unnamed(int directory_fd, mode_t mode);

/// The error open_unnamed gave says that no unnamed file can be made there:
/// a named one is made instead.
bool unnamed_unsupported(int error);

/// Gives a file from open_unnamed its name; false with errno set, EEXIST where the name is taken.
bool link_unnamed(int fd, int directory_fd, const char* name);

}  // namespace kestrel

#endif
