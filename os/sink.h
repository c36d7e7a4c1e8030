// Where the database goes: a file replaced by rename, a file rewritten in place, or a stream written through.
#ifndef KESTREL_OS_SINK_H
#define KESTREL_OS_SINK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/byte_span.h"
#include "os/heal_notice.h"
#include "os/source.h"

namespace kestrel {

// The database is written to a temporary file and renamed over the output at
// the end, or, where the output's directory takes no temporary file, copied
// over it under a lock with a backup of its old bytes kept until it is done:
//
//   Sink* sink = open_output(path, heal);          // null: nothing changed, errno says why
//   sink_write(*sink, pieces, count) ...           // false: the sink has failed; write no more
//   sink_write_at, sink_copy as the database needs
//   commit_output(sink);    // puts the database in place, or, on any failure,
//                           // leaves every file as it was; frees the sink
//   or abandon_output(sink) // leaves no trace of the run; frees the sink
//
// A write that fails is remembered: sink_failed and sink_error tell of it,
// and commit_output then abandons the output. Every sink ends in exactly one
// of commit_output and abandon_output.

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

/// The output of one run, from open_output to commit_output or abandon_output.
struct Sink;

/// Resolves the path, makes the temporary the database is written to and takes
/// any lock the output needs. Null, with errno set, when the output cannot be
/// created: nothing has changed on disk then. Either way heal says what was
/// found of a rewrite of the output that did not finish; where it refuses,
/// the sink is null and nothing has changed.
Sink* open_output(const char* path, kestrel::HealNotice& heal);

/// A sink that writes through to what the stream writes to, past the stream's
/// buffer, which is flushed first; the stream stays open and usable. Null,
/// with errno set, when it cannot be had.
Sink* open_stream_output(std::FILE* stream);

SinkKind sink_kind(const Sink& sink);
/// Bytes can be written again at an offset, as a streamed record's length must be.
bool sink_seekable(const Sink& sink);
/// A write has failed; nothing more is written.
bool sink_failed(const Sink& sink);
/// The errno of the write that failed; 0 while none has.
int sink_error(const Sink& sink);
/// The write that failed read a mapped input whose pages had vanished.
bool sink_input_vanished(const Sink& sink);
/// The sink writes through to the very file the source reads.
bool sink_writes_into(const Sink& sink, const Source& source);
/// The output is the very file the source reads, whether it is written
/// through, replaced or rewritten in place.
bool sink_output_is(const Sink& sink, const Source& source);
/// A file converted into itself was measured before the sink took its lock and
/// put right what a dead run left, and may have changed meanwhile: it is
/// measured again. False when it cannot be.
bool measure_source_under_lock(Source& source, const Sink& sink);

/// Appends the pieces in order, resuming short writes.
bool sink_write(Sink& sink, const ByteSpan* pieces, int count);
/// Writes over bytes already written; only for a seekable sink.
bool sink_write_at(Sink& sink, std::uint64_t offset, const void* bytes, std::size_t count);

struct CopyResult {
    std::uint64_t copied = 0;
    /// The input failed or ended before count bytes; a write failure shows in the sink.
    bool input_failed = false;
};

/// Appends count bytes of a sized source read from offset, in the kernel where it can copy them itself.
CopyResult sink_copy(Sink& sink, const Source& source, std::uint64_t offset, std::uint64_t count);
/// As sink_copy, but only as far as the kernel copies by itself: where it
/// cannot (another kind of file, or a system without such a copy) fewer bytes,
/// none at first, are copied, and the caller writes the rest itself.
CopyResult sink_copy_in_kernel(Sink& sink, const Source& source, std::uint64_t offset, std::uint64_t count);

enum class CommitResult {
    done,
    write_error,
    /// The name could not be created or replaced at the end.
    uncreatable,
    /// A rewrite in place found no place to keep the old bytes in: the file is unchanged.
    no_backup,
    /// The file system keeps no extended attribute, so a rewrite in place could not be marked: the file is unchanged.
    no_mark,
    /// Marking the file failed otherwise, errno saying why: the file is unchanged.
    unmarkable,
};

/// Puts the complete database in place and frees the sink; on failure every
/// file is as it was.
CommitResult commit_output(Sink* sink);

/// Frees the sink, leaving no trace of the run.
void abandon_output(Sink* sink);

/// The directories the last private file or backup that was wanted was
/// tried in, in order, as the user would name them: what the platform really tried.
const std::vector<std::string>& places_tried();
/// Called once, when a run has waited about a second for another process
/// that holds the output, before it waits on.
void set_wait_notice(void (*notice)(void* context), void* context);

/// From now on an interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT, or a console's
/// Ctrl-C) first removes what a run has made, then ends the process as it would have.
void install_signal_cleanup();

}  // namespace kestrel

#endif
