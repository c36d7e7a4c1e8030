// The output sink on POSIX systems as os/ itself sees it: descriptors, the walked path, the temporary's name.
#ifndef KESTREL_OS_SINK_POSIX_H
#define KESTREL_OS_SINK_POSIX_H

#include <sys/stat.h>

#include <cstdint>

#include "os/path_walk.h"
#include "os/sink.h"

struct Sink {
    SinkKind kind = SinkKind::create;
    ResolvedPath path;
    /// Where the database bytes go: a temporary file, or the device or descriptor itself.
    int fd = -1;
    /// The file replaced or rewritten; -1 when there is none.
    int target_fd = -1;
    struct stat target {};
    /// The temporary file's name in the output's directory; empty while it has none.
    char temporary_name[32] = {};
    /// The temporary was made without a name, to be linked into place at the end.
    bool unnamed = false;
    /// Bytes can be written again at an offset, as a streamed record's length must be.
    bool seekable = false;
    /// Bytes written so far.
    std::uint64_t length = 0;
    /// errno of the first write that failed; EFAULT means the input's pages vanished.
    int error = 0;
};

// The platform's halves of the functions of os/sink.h. They work on the record
// in place; the forms of os/sink.h take and free the handle around them.

/// False, with errno set, when the output cannot be created; what was made is
/// left in the record for abandon_output.
bool prepare_output(Sink& sink, const char* path);
CommitResult commit_output(Sink& sink);
/// Removes the temporary and closes every descriptor; the record stays.
void abandon_output(Sink& sink);
CopyResult sink_copy(Sink& sink, int input_fd, std::uint64_t offset, std::uint64_t count);
/// In directory_fd, or, failing that or for -1, in $TMPDIR or /tmp.
int open_private_file(int directory_fd);

#endif
