// Reads, writes and closes on the descriptors os/ opens, alike on every platform, and the POSIX file helpers the sink and its backup share, for os/ alone.
#ifndef KESTREL_OS_DESCRIPTOR_H
#define KESTREL_OS_DESCRIPTOR_H

#include <cstddef>
#include <cstdint>

namespace kestrel {

/// Reads the next bytes, interrupted calls retried: 0 at the end (on Windows
/// also where a pipe's writer has gone), -1 with errno set.
std::ptrdiff_t read_some(int fd, unsigned char* into, std::size_t size);

/// Writes some of the bytes, interrupted calls retried: -1 with errno set.
std::ptrdiff_t write_some(int fd, const unsigned char* bytes, std::size_t count);

/// Reads count bytes from offset on, whatever the descriptor's position;
/// false when the file ends first or a read fails.
bool read_all_at(int fd, std::uint64_t offset, unsigned char* into, std::size_t count);

void close_descriptor(int fd);

/// One buffer for the copies between files, the sink's and the backup's.
constexpr std::size_t copy_chunk = 128 * 1024;
extern unsigned char copy_buffer[copy_chunk];

int sync_data(int fd);
bool pwrite_all(int fd, std::uint64_t offset, const unsigned char* bytes, std::size_t count);
/// Keeps room for a file growing from old_length to length; false only when the disk is full.
bool reserve_space(int fd, std::uint64_t old_length, std::uint64_t length);
void give_back_space(int fd, std::uint64_t old_length, std::uint64_t length);

}  // namespace kestrel

#endif
