// Where the bytes come from: a regular file of known length, or a stream read to its end.
#ifndef KESTREL_OS_SOURCE_H
#define KESTREL_OS_SOURCE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include "os/posix_windows.h"
/// Appends to a file of the process's own (see open_private_file); false when
/// it cannot take every byte.
bool append_to_private_file(int fd, const unsigned char* bytes, std::size_t count);
void close_private_file(int fd);

#endif

struct Source {
    int fd = -1;
    struct stat info {};
    /// A regular file whose size can be believed: it can be mapped, copied by
    /// the kernel and read at any offset. Anything else is a stream.
    bool sized = false;
    std::uint64_t length = 0;
    /// The whole input, once map_source has mapped it.
    const unsigned char* mapping = nullptr;
    /// The input was copied into an unnamed file of the process's own.
    bool spooled = false;
};

/// False when the input cannot be opened.
bool open_source(const char* path, Source& source);

/// Measures an open source again, as open_source did; false when it cannot.
bool measure_source(Source& source);

/// Maps a sized source whole. False when there is no room for it.
bool map_source(Source& source);

/// Drops the mapping but keeps the input open: closing a descriptor of a file
/// would let go of every POSIX lock this process holds on it.
void unmap_source(Source& source);

void release_source(Source& source);

/// Reads the next bytes of a stream; 0 at its end, -1 on an error.
ssize_t read_source(Source& source, unsigned char* into, std::size_t size);

enum class SpoolResult {
    done,
    unreadable,
    /// A 65536th line began.
    too_many_lines,
    /// Past what the 4-byte length in front of a binary record holds.
    too_large,
    /// The copy could not be written; needed holds the bytes it would have taken.
    no_space,
};

struct SpoolLimits {
    bool count_lines = false;
    bool length_field = false;
};

/// Copies a stream into an unnamed file, in directory_fd where it can or else
/// in $TMPDIR, stopping as soon as a limit is passed. The source then reads
/// from the copy, as a sized file.
SpoolResult spool_source(Source& source, int directory_fd, const SpoolLimits& limits,
                         std::uint64_t& needed);

/// Appends to a file of the process's own (see open_private_file); false when
/// it cannot take every byte.
bool append_to_private_file(int fd, const unsigned char* bytes, std::size_t count);
void close_private_file(int fd);

#endif
