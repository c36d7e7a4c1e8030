// The system calls kestrel-dump's front end makes, one version for POSIX systems and one for Windows.
#ifndef KESTREL_OS_FILES_H
#define KESTREL_OS_FILES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum DumpFileKind { dump_file_regular, dump_file_directory, dump_file_stream };

/// The named file opened for reading, or -1 with errno set; "-" is not special here.
int dump_open(const char* path);
/// What an open file is, and the size of a regular one; false with errno set.
bool dump_describe(int fd, DumpFileKind& kind, std::uint64_t& size);
/// The next bytes: 0 at the end, -1 with errno set; interrupted calls are retried.
std::int64_t dump_read(int fd, unsigned char* into, std::size_t size);
/// Writes some of the bytes, at least one; -1 with errno set, interrupted calls retried.
std::int64_t dump_write(int fd, const unsigned char* bytes, std::size_t count);
/// Copies up to count bytes of the file in, from offset on, to out inside the
/// system, as fast as cat: how many, 0 where in ends, -1 with errno set
/// (ENOSYS where the system has no such copy).
std::int64_t dump_copy_range(int in, std::uint64_t offset, int out, std::size_t count);
/// The first size bytes of the file mapped for reading, or nullptr with errno set.
const unsigned char* dump_map(int fd, std::size_t size);
void dump_unmap(const unsigned char* mapping, std::size_t size);
/// Reads in the pages of a piece of a mapping at once, where the system can.
void dump_populate(const unsigned char* bytes, std::size_t count);
void dump_close(int fd);
/// The descriptor of a stream, for the writes that bypass it.
int dump_stream_fd(std::FILE* stream);
/// The text of an errno value, worded as the GNU C library words it.
const char* dump_error_text(int error);

#endif
