// The halves of the sink's functions that each platform supplies, for os/ alone.
#ifndef KESTREL_OS_SINK_PLATFORM_H
#define KESTREL_OS_SINK_PLATFORM_H

#include <cstdint>
#include <cstdio>

#include "os/sink.h"

namespace kestrel {

// They work on the record in place; os/sink.cpp makes and frees the handle
// around them.

/// False, with errno set, when the output cannot be created; what was made is
/// left in the record for remove_temporary_output.
bool prepare_output(Sink& sink, const char* path);
/// A descriptor of the sink's own for what the stream writes to; -1 with errno set.
int duplicate_stream_descriptor(std::FILE* stream);
/// Puts a sink that has written every byte in place.
CommitResult put_output_in_place(Sink& sink);
/// Removes the temporary and closes what the sink holds; the record stays.
void remove_temporary_output(Sink& sink);
/// sink_write_at on a sink that has not failed.
bool write_at(Sink& sink, std::uint64_t offset, const void* bytes, std::size_t count);
/// sink_copy from the source's descriptor.
CopyResult copy_from_descriptor(Sink& sink, int input_fd, std::uint64_t offset, std::uint64_t count);
/// Copies what the kernel copies by itself into result, from offset plus
/// what result holds already; where it cannot, nothing.
void copy_in_kernel(Sink& sink, int input_fd, std::uint64_t offset, std::uint64_t count, CopyResult& result);
/// A private file's descriptor: in the directory of beside's output, or,
/// failing that or without one, in the temporary directory (on Windows always
/// there); -1 with errno set.
int open_private_descriptor(const Sink* beside);

}  // namespace kestrel

#endif
