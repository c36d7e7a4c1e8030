// The input as os/ itself sees it: its descriptor, what the system says of it, its mapping.
#ifndef KESTREL_OS_SOURCE_FILE_H
#define KESTREL_OS_SOURCE_FILE_H

#include <sys/stat.h>

#include <cstdint>

#include "os/source.h"

namespace kestrel {

struct Source {
    int fd = -1;
    /// The descriptor is the process's, not the source's: it stays open.
    bool borrowed = false;
    struct stat info {};
    bool sized = false;
    std::uint64_t length = 0;
    const unsigned char* mapping = nullptr;
    MappedUse use = MappedUse::scan;
    /// Windows's file mapping object behind mapping.
    void* mapping_object = nullptr;
};

// The platform's halves of the functions of os/source.h, on the record in place.

/// False, with errno set, when the input cannot be opened; what was opened is
/// left in the record for release_source.
bool open_source_file(const char* path, Source& source);
/// Measures an open source, or measures it again, since a file rewritten in
/// place may have changed; false when it cannot.
bool measure_source(Source& source);
/// Maps the source's length bytes, more than none and no more than an address
/// reaches, for source.use.
bool map_file(Source& source);
/// Takes the mapping down.
void unmap_file(Source& source);

}  // namespace kestrel

#endif
