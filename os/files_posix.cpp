// kestrel-dump's system calls on POSIX systems: open, fstat, read, write, mmap, and a jump back from SIGBUS.
#include "os/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>

#include "os/platform.h"

namespace {

sigjmp_buf input_vanished;

void on_input_vanished(int)
{
    siglongjmp(input_vanished, 1);
}

}  // namespace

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
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

std::int64_t dump_read(int fd, unsigned char* into, std::size_t size)
{
    for (;;) {
        const ssize_t got = read(fd, into, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

std::int64_t dump_write(int fd, const unsigned char* bytes, std::size_t count)
{
    for (;;) {
        const ssize_t done = write(fd, bytes, count);
        if (done >= 0 || errno != EINTR)
            return done;
    }
}

std::int64_t dump_copy_range(int in, std::uint64_t offset, int out, std::size_t count)
{
#if KESTREL_LINUX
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
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(bytes) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(bytes) + count;
    madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
#else
    (void)bytes;
    (void)count;
#endif
}

bool dump_guarded(void (*job)(void* context), void* context)
{
    // The next touch of a page that vanished raises SIGBUS, which comes back here.
    struct sigaction on_bus_error {};
    struct sigaction previous {};
    on_bus_error.sa_handler = on_input_vanished;
    sigemptyset(&on_bus_error.sa_mask);
    sigaction(SIGBUS, &on_bus_error, &previous);
    const bool finished = sigsetjmp(input_vanished, 1) == 0;
    if (finished)
        job(context);
    sigaction(SIGBUS, &previous, nullptr);
    return finished;
}

void dump_close(int fd)
{
    close(fd);
}

int dump_stream_fd(std::FILE* stream)
{
    return fileno(stream);
}

const char* dump_error_text(int error)
{
    return std::strerror(error);
}
