// The halves of the sink's functions that each platform supplies, for os/ alone.
#ifndef KESTREL_OS_SINK_PLATFORM_H
#define KESTREL_OS_SINK_PLATFORM_H

#include <cstdint>

#include "os/sink.h"

// They work on the record in place; the forms of os/sink.h take and free the
// handle around them.

/// False, with errno set, when the output cannot be created; what was made is
/// left in the record for abandon_output.
bool prepare_output(Sink& sink, const char* path);
/// Puts a sink that has written every byte in place.
CommitResult commit_output(Sink& sink);
/// Removes the temporary and closes what the sink holds; the record stays.
void abandon_output(Sink& sink);
CopyResult sink_copy(Sink& sink, int input_fd, std::uint64_t offset, std::uint64_t count);
/// In directory_fd, or, failing that or for -1, in the temporary directory
/// (on Windows always there).
int open_private_file(int directory_fd);

#endif
