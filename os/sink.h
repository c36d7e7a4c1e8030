// Where the database goes: a file replaced by rename, a file rewritten in place, or a stream written through.
#ifndef KESTREL_OS_SINK_H
#define KESTREL_OS_SINK_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "os/path_walk.h"
#include "base/byte_span.h"

enum class SinkKind {
    /// A new file: written unnamed or under a temporary name, then linked or renamed into place.
    create,
    /// An existing file: a temporary beside it, given the old file's owner, mode and attributes, renamed over it.
    replace,
    /// An existing file whose directory takes no temporary: the database is built elsewhere, then
    /// copied over the file under a lock, with the old bytes kept to put back on any failure.
    in_place,
    /// A device, a FIFO or an open descriptor: written as it stands.
    write_through,
};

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
    /// A file written through is emptied before the first byte goes in, as >
    /// would have emptied it, but only once the input has been read aside.
    bool empty_first = false;
    /// Bytes written so far.
    std::uint64_t length = 0;
    /// errno of the first write that failed; EFAULT means the input's pages vanished.
    int error = 0;
    /// A backup of the target's old bytes, left by a run that died rewriting it,
    /// that could not be put back since the file has changed since; empty when none.
    std::string kept_backup;
};

/// Resolves the path and prepares where the database will go. False when the
/// output cannot be created: nothing has changed on disk then.
bool plan_output(const char* path, Sink& sink);

/// Appends the pieces in order, resuming short writes.
bool sink_write(Sink& sink, const ByteSpan* pieces, int count);
/// Writes over bytes already written; only for a seekable sink.
bool sink_write_at(Sink& sink, std::uint64_t offset, const void* bytes, std::size_t count);

struct CopyResult {
    std::uint64_t copied = 0;
    /// The input failed or ended before count bytes; a write failure shows in the sink.
    bool input_failed = false;
};

/// Appends count bytes of input_fd read from offset, in the kernel where it can copy them itself.
CopyResult sink_copy(Sink& sink, int input_fd, std::uint64_t offset, std::uint64_t count);

enum class CommitResult {
    done,
    write_error,
    /// The name could not be created or replaced at the end.
    uncreatable,
};

/// Puts the complete database in place; the sink is released either way, and
/// on failure every file is as it was.
CommitResult commit_output(Sink& sink);

/// Releases the sink, leaving no trace of the run.
void abandon_output(Sink& sink);

/// An unnamed file for the process's own use, in directory_fd or, failing that,
/// in $TMPDIR or /tmp; -1 when none can be made.
int open_private_file(int directory_fd);

/// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT first remove what a run has
/// made, then end the process by the same signal.
void install_signal_cleanup();

#endif
