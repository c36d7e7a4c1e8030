// Reads, writes and closes on the descriptors os/ opens, alike on every platform, for os/ alone.
#ifndef KESTREL_OS_DESCRIPTOR_H
#define KESTREL_OS_DESCRIPTOR_H

#include <cstddef>

/// Reads the next bytes, interrupted calls retried: 0 at the end (on Windows
/// also where a pipe's writer has gone), -1 with errno set.
std::ptrdiff_t read_some(int fd, unsigned char* into, std::size_t size);

/// Writes some of the bytes, interrupted calls retried: -1 with errno set.
std::ptrdiff_t write_some(int fd, const unsigned char* bytes, std::size_t count);

void close_descriptor(int fd);

#endif
