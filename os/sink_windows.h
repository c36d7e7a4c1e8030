// The output sink on Windows as os/ itself sees it: a C runtime descriptor over a handle, and full UTF-16 names.
#ifndef KESTREL_OS_SINK_WINDOWS_H
#define KESTREL_OS_SINK_WINDOWS_H

#include <cstdint>
#include <string>

#include "os/sink.h"

struct Sink {
    SinkKind kind = SinkKind::create;
    /// Where the database bytes go: the temporary, or the device itself.
    int fd = -1;
    bool seekable = false;
    /// Bytes written so far.
    std::uint64_t length = 0;
    /// errno of the first write that failed.
    int error = 0;
    /// The output's full name.
    std::wstring name;
};

// The platform's halves of the functions of os/sink.h. They work on the record
// in place; the forms of os/sink.h take and free the handle around them.

/// False, with errno set, when the output cannot be created; what was made is
/// left in the record for abandon_output.
bool prepare_output(Sink& sink, const char* path);
CommitResult commit_output(Sink& sink);
/// Removes the temporary and closes the descriptor; the record stays.
void abandon_output(Sink& sink);
CopyResult sink_copy(Sink& sink, int input_fd, std::uint64_t offset, std::uint64_t count);
/// In the system's temporary directory, whatever directory_fd says.
int open_private_file(int directory_fd);

#endif
