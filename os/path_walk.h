// Resolving the output path once on POSIX systems, one component at a time, through directory descriptors.
#ifndef KESTREL_OS_PATH_WALK_H
#define KESTREL_OS_PATH_WALK_H

#include <sys/stat.h>

#include <climits>

namespace kestrel {

enum class OutputKind {
    /// Nothing by the final name yet.
    missing,
    regular,
    /// A device, a FIFO or a socket: written through, never replaced.
    special,
    /// One of the process's own open descriptors, named through /dev/fd or /proc.
    descriptor,
    /// A file a link of /proc leads to, opened for writing through the link as
    /// the kernel follows it: written through, never renamed, since the link's
    /// text does not reliably name it.
    through_link,
};

/// Where the walk ended. Nothing later looks the path up again by its text.
struct ResolvedPath {
    OutputKind kind = OutputKind::missing;
    /// The directory that holds the final name; -1 for a descriptor.
    int directory_fd = -1;
    char name[NAME_MAX + 1] = {};
    /// What the final name was when the walk looked (not for missing or descriptor).
    struct stat found {};
    /// The descriptor named, for OutputKind::descriptor; the walk's own, open
    /// for writing, for OutputKind::through_link.
    int descriptor = -1;
};

/// Follows links one component at a time, each only where the kernel's rule for
/// links in shared directories would allow it. False, with errno set, when the
/// path cannot name a file that could be written.
bool walk_output_path(const char* path, ResolvedPath& resolved);

void release_resolved_path(ResolvedPath& resolved);

/// The same file: device and inode agree.
inline bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace kestrel

#endif
