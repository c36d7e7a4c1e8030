// kestrel-dump's system calls on POSIX systems: open, fstat, read, write, mmap.
#include "os/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/descriptor.h"
#include "os/platform.h"

// Wraps the system calls so that failures come back through errno, ready for dump_error_text. A
// descriptor from dump_open goes to dump_describe, whose kind and size show whether it has a
// length to map or copy by offset, or is a stream to read in sequence. Plain reads and writes
// borrow the retry loops of os/descriptor.h, while the copy inside the kernel has its own. A
// mapping is given back with the size it was made with.
int dump_open(const char* path)
{
    return open(path, O_RDONLY | O_CLOEXEC);
}

bool dump_describe(int fd, DumpFileKind& kind, std::uint64_t& size)
{
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return false;
    kind = S_ISDIR(info.st_mode) ? dump_file_directory
           : S_ISREG(info.st_mode) ? dump_file_regular
                                   : dump_file_stream;
    // For directories and streams this is just what fstat reports, so it means a length only when
    // kind is dump_file_regular.
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

std::int64_t dump_read(int fd, unsigned char* into, std::size_t size)
{
    return read_some(fd, into, size);
}

std::int64_t dump_write(int fd, const unsigned char* bytes, std::size_t count)
{
    return write_some(fd, bytes, count);
}

std::int64_t dump_copy_range(int in, std::uint64_t offset, int out, std::size_t count)
{
#if KESTREL_LINUX
    // The kernel advances this local copy, not the position of in, so the caller adds the result
    // to its own offset. out is written at its own position, which moves on, so these copies can
    // alternate with dump_write.
    loff_t from = static_cast<loff_t>(offset);
    for (;;) {
        const ssize_t done = copy_file_range(in, &from, out, nullptr, count, 0);
        if (done >= 0 || errno != EINTR)
            return done;
    }
#else
    (void)in;
    (void)offset;
    (void)out;
    (void)count;
    errno = ENOSYS;
    return -1;
#endif
}

const unsigned char* dump_map(int fd, std::size_t size)
{
    // A size of 0 fails with EINVAL. The mapping outlives the descriptor, but touching pages past
    // the end of a file that has shrunk raises SIGBUS.
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    return mapping == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(mapping);
}

void dump_unmap(const unsigned char* mapping, std::size_t size)
{
    munmap(const_cast<unsigned char*>(mapping), size);
}

// A fault per page while write copies them costs a fifth of the time of the
// copy itself. A kernel without it just faults as usual.
void dump_populate(const unsigned char* bytes, std::size_t count)
{
#if KESTREL_LINUX && defined(MADV_POPULATE_READ)
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // madvise wants a page-aligned start: with 4096-byte pages, bytes at 0x12345 and a count of
    // 0x100, start is 0x12000 and end 0x12445.
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(bytes) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(bytes) + count;
    madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
#else
    (void)bytes;
    (void)count;
#endif
}

void dump_close(int fd)
{
    close_descriptor(fd);
}

int dump_stream_fd(std::FILE* stream)
{
    return fileno(stream);
}

const char* dump_error_text(int error)
{
    return std::strerror(error);
}
