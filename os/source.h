// Where the bytes come from: a regular file of known length, or a stream read to its end.
#ifndef KESTREL_OS_SOURCE_H
#define KESTREL_OS_SOURCE_H

#include <cstddef>
#include <cstdint>

namespace kestrel {

// A source is opened, measured, read, and released:
//
//   Source* source = open_source(path);   // null: errno says why
//   if source_sized(*source):             // a regular file of a believed length
//       map_source(*source), then source_mapping(*source); or read_whole_source
//       or read_source_at
//   else:                                 // a stream
//       read_source(*source, ...) until it gives 0 (-1: an error, errno says why)
//   release_source(source);               // unmaps, closes and frees it
//
// The pages of a mapping vanish when another process cuts the file short: a
// touch of them raises SIGBUS, which os/mapped_read.h guards, and a write
// from them fails with EFAULT. A stream that must be read as a file is
// copied first into a private file (os/private_file.h).

/// The input of one run, from open_source to release_source.
struct Source;

/// Null, with errno set, when the input cannot be opened.
Source* open_source(const char* path);
/// The process's standard input as a source, which release_source leaves open.
Source* open_standard_input();

bool source_is_directory(const Source& source);
/// A regular file whose size can be believed: it can be mapped, copied by
/// the kernel and read at any offset. Anything else is a stream.
bool source_sized(const Source& source);
/// The length of a sized source; 0 for a stream.
std::uint64_t source_length(const Source& source);

/// How a mapping will be read, which decides what the system is told ahead.
enum class MappedUse {
    /// Every byte, once, front to back: the pages are read in ahead.
    scan,
    /// Here and there: a page is read in when it is touched, or a piece at
    /// once with populate_source, and the rest may be copied by the kernel.
    parts,
};

/// Maps a sized source whole. False when there is no room for it, with errno
/// set where the system refused.
bool map_source(Source& source, MappedUse use = MappedUse::scan);
/// Puts memory of the process's own in place of the mapping's pages that
/// hold its first length bytes, with the file's bytes read into it, so that
/// no touch of them can fault: a file cut short leaves them as they were
/// read. False when the file ends before them. Where a mapped file cannot
/// be cut short, the pages are left as they are.
bool keep_source_head(Source& source, std::size_t length);
/// Reads in the pages of count bytes of the mapping from offset at once,
/// where the system can, so that a write of them does not fault page by page.
void populate_source(const Source& source, std::uint64_t offset, std::size_t count);
/// The whole input, once map_source has mapped it.
const unsigned char* source_mapping(const Source& source);

/// Drops the mapping but keeps the input open: closing a descriptor of a file
/// would let go of every POSIX lock this process holds on it.
void unmap_source(Source& source);

/// Reads the next bytes of a stream; 0 at its end, -1 on an error.
std::ptrdiff_t read_source(Source& source, unsigned char* into, std::size_t size);

/// Unmaps and closes the source and frees it; null is let be.
void release_source(Source* source);

/// The text of an errno value, worded as the GNU C library words it, for
/// messages that say why a file could not be read or written.
const char* error_text(int error);

/// Reads a sized source's length bytes, from its start, into into; false when
/// the file ends early or the read fails.
bool read_whole_source(Source& source, unsigned char* into);
/// Reads count bytes of a sized source from offset; false as read_whole_source.
bool read_source_at(Source& source, std::uint64_t offset, unsigned char* into, std::size_t count);

/// From now on the source is the first length bytes of size bytes from
/// reserve_memory (os/memory.h), as a mapped sized file: the rest goes back
/// now, the bytes with unmap_source. The stream it read stays open.
void source_read_from_memory(Source& source, unsigned char* memory, std::size_t size, std::uint64_t length);

/// A pipe gets room for a mebibyte, what any process may ask, so that its
/// writer runs ahead of the reads; anything else is let be.
void widen_source_pipe(Source& source);

}  // namespace kestrel

#endif
