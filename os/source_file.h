// The input as os/ itself sees it: its descriptor, what the system says of it, its mapping.
#ifndef KESTREL_OS_SOURCE_FILE_H
#define KESTREL_OS_SOURCE_FILE_H

#include <sys/stat.h>

#include <cstdint>

#include "os/source.h"

struct Source {
    int fd = -1;
    struct stat info {};
    bool sized = false;
    std::uint64_t length = 0;
    const unsigned char* mapping = nullptr;
#ifdef _WIN32
    /// The file mapping object behind mapping.
    void* mapping_object = nullptr;
#endif
};

// The platform's halves of the functions of os/source.h, on the record in place.

/// False, with errno set, when the input cannot be opened; what was opened is
/// left in the record for release_source.
bool open_source(const char* path, Source& source);
/// Measures an open source again, as open_source did; false when it cannot.
/// Only a POSIX system rewrites a file in place, and only there is it needed.
bool measure_source(Source& source);
/// Maps the source's length bytes, more than none and no more than an address reaches.
bool map_file(Source& source);
/// Takes the mapping down.
void unmap_file(Source& source);

#endif
