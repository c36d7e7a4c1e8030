// A private file: a file of the process's own, with no name left to find, gone when it is closed or the process ends.
#ifndef KESTREL_OS_PRIVATE_FILE_H
#define KESTREL_OS_PRIVATE_FILE_H

#include <cstddef>
#include <cstdint>

#include "os/sink.h"
#include "os/source.h"

// A stream that must be read as a file of known length is copied into one:
//
//   PrivateFile* file = open_private_file(beside);   // null: none could be
//                                                    // made; places_tried()
//                                                    // names where it was tried
//   append_to_private_file(*file, bytes, count);     // false: not every byte
//                                                    // was taken (a full disk)
//   source_read_from_copy(source, file, length);     // the source owns it now
//   or, on any failure, close_private_file(file);
//
// copy_stream_to_private_file does all of it for the rest of a stream.

namespace kestrel {

struct PrivateFile;

/// In the output's directory when beside is given and it can, or else in
/// $TMPDIR or the system's temporary directory (on Windows, %TMP%). Null,
/// with errno set, when none can be made.
PrivateFile* open_private_file(const Sink* beside = nullptr);

/// Appends every byte; false, with errno set, when the file cannot take them.
bool append_to_private_file(PrivateFile& file, const unsigned char* bytes, std::size_t count);

/// Closes the file, and its bytes are gone; null is let be.
void close_private_file(PrivateFile* file);

/// From now on the source reads from the private file, which holds a copy of
/// its length bytes, as a sized file; the stream it read is closed, and the
/// file is the source's to close.
void source_read_from_copy(Source& source, PrivateFile* file, std::uint64_t length);

enum class StreamCopyEnd {
    done,
    /// A read of the stream failed; errno says why.
    unreadable,
    /// No private file could be made, or it took not every byte; errno says why.
    no_space,
    /// look refused a chunk.
    stopped,
};

struct StreamCopy {
    StreamCopyEnd end = StreamCopyEnd::done;
    /// Bytes read, those of a chunk that could not be appended included.
    std::uint64_t read = 0;
};

/// Reads the rest of a stream through buffer, size bytes at a time, and
/// appends each chunk to file. A null file is opened (beside, as
/// open_private_file) at the first byte, so that a stream that ends at once
/// leaves it null. look, where given, sees each chunk first, and stops the
/// copy before it by returning false. On every end but done the file is
/// closed and null.
StreamCopy copy_stream_to_private_file(Source& source, PrivateFile*& file, const Sink* beside,
                                       unsigned char* buffer, std::size_t size,
                                       bool (*look)(void* context, const unsigned char* bytes, std::size_t count),
                                       void* context);

}  // namespace kestrel

#endif
