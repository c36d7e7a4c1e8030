// Where the bytes come from: a regular file of known length, or a stream read to its end.
#ifndef KESTREL_OS_SOURCE_H
#define KESTREL_OS_SOURCE_H

#include <cstddef>
#include <cstdint>

/// The input of one run, from open_source to release_source.
struct Source;

/// Null, with errno set, when the input cannot be opened.
Source* open_source(const char* path);

bool source_is_directory(const Source& source);
/// A regular file whose size can be believed: it can be mapped, copied by
/// the kernel and read at any offset. Anything else is a stream.
bool source_sized(const Source& source);
/// The length of a sized source; 0 for a stream.
std::uint64_t source_length(const Source& source);

/// Maps a sized source whole. False when there is no room for it.
bool map_source(Source& source);
/// The whole input, once map_source has mapped it.
const unsigned char* source_mapping(const Source& source);

/// Drops the mapping but keeps the input open: closing a descriptor of a file
/// would let go of every POSIX lock this process holds on it.
void unmap_source(Source& source);

/// Reads the next bytes of a stream; 0 at its end, -1 on an error.
std::ptrdiff_t read_source(Source& source, unsigned char* into, std::size_t size);

/// From now on the source reads from a private file that holds a copy of
/// its length bytes, as a sized file; the stream it read is closed.
void source_read_from_copy(Source& source, int private_file, std::uint64_t length);

/// Unmaps and closes the source and frees it; null is let be.
void release_source(Source* source);

#endif
