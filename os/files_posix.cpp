// kestrel-dump's system calls on POSIX systems: open, fstat, read, write and mmap.
#include "os/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int dump_open(const char* path)
{
    return open(path, O_RDONLY | O_CLOEXEC);
}

bool dump_describe(int fd, DumpFileKind& kind, std::size_t& size)
{
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return false;
    kind = S_ISDIR(info.st_mode) ? dump_file_directory
           : S_ISREG(info.st_mode) ? dump_file_regular
                                   : dump_file_stream;
    size = static_cast<std::size_t>(info.st_size);
    return true;
}

ssize_t dump_read(int fd, unsigned char* into, std::size_t size)
{
    for (;;) {
        const ssize_t got = read(fd, into, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

ssize_t dump_write(int fd, const unsigned char* bytes, std::size_t count)
{
    for (;;) {
        const ssize_t done = write(fd, bytes, count);
        if (done >= 0 || errno != EINTR)
            return done;
    }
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
