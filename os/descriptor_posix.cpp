// Reads, writes, syncs and closes on POSIX systems, resumed where a signal interrupted them.
#include "os/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#if KESTREL_LINUX
#include <linux/fs.h>
#endif

namespace kestrel {

std::ptrdiff_t read_some(int fd, unsigned char* into, std::size_t size)
{
    for (;;) {
        const ssize_t got = read(fd, into, size);
        // The result is tested before errno, which a successful call leaves stale; 0, the end of
        // the file, is returned as it is.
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
    // Not retried on EINTR: Linux has released the number by then, and a second close could hit a
    // descriptor opened since.
    close(fd);
}

#if KESTREL_LINUX
int sync_data(int fd)
{
    return fdatasync(fd);
}
#else
// fdatasync is optional in POSIX, and macOS does not declare it.
int sync_data(int fd)
{
    return fsync(fd);
}
#endif

bool pwrite_all(int fd, std::uint64_t offset, const unsigned char* bytes, std::size_t count)
{
    while (count > 0) {
        const ssize_t done = pwrite(fd, bytes, count, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            // A write of nothing sets no errno, so EIO stands in for a stale value the caller
            // might report.
            if (done == 0)
                errno = EIO;
            return false;
        }
        bytes += done;
        offset += static_cast<std::uint64_t>(done);
        count -= static_cast<std::size_t>(done);
    }
    return true;
}

#if KESTREL_LINUX
bool reserve_space(int fd, std::uint64_t old_length, std::uint64_t length)
{
    // Besides saving a call, this keeps the unsigned subtraction below from wrapping.
    if (length <= old_length)
        return true;
    // Growing from 100 to 300 reserves 200 bytes from offset 100, while the file's visible length
    // stays 100. Only a lack of space, quota or permitted size gives false; another error, such as
    // a filesystem without fallocate, still gives true, since the writes may succeed unreserved.
    return fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(old_length),
                     static_cast<off_t>(length - old_length)) == 0 ||
           (errno != ENOSPC && errno != EDQUOT && errno != EFBIG);
}

// Truncating to the length a file already has need not free the blocks kept
// past its end, so those are punched out as well.
void give_back_space(int fd, std::uint64_t old_length, std::uint64_t length)
{
    (void)!ftruncate(fd, static_cast<off_t>(old_length));
    if (length > old_length)
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(old_length),
                  static_cast<off_t>(length - old_length));
}
#else
// Nothing is reserved here, so a full disk shows only when a write fails.
bool reserve_space(int, std::uint64_t, std::uint64_t)
{
    return true;
}

void give_back_space(int fd, std::uint64_t old_length, std::uint64_t)
{
    (void)!ftruncate(fd, static_cast<off_t>(old_length));
}
#endif

bool read_all_at(int fd, std::uint64_t offset, unsigned char* into, std::size_t count)
{
    while (count > 0) {
        const ssize_t got = pread(fd, into, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // Reaching the end early fails without setting errno, and into may already hold part of
        // the bytes.
        if (got <= 0)
            return false;
        into += got;
        offset += static_cast<std::uint64_t>(got);
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace kestrel
