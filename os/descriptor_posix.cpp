// Reads, writes and closes on POSIX systems, resumed where a signal interrupted them.
#include "os/descriptor.h"

#include <unistd.h>

#include <cerrno>

std::ptrdiff_t read_some(int fd, unsigned char* into, std::size_t size)
{
    for (;;) {
        const ssize_t got = read(fd, into, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

std::ptrdiff_t write_some(int fd, const unsigned char* bytes, std::size_t count)
{
    for (;;) {
        const ssize_t done = write(fd, bytes, count);
        if (done >= 0 || errno != EINTR)
            return done;
    }
}

void close_descriptor(int fd)
{
    close(fd);
}
