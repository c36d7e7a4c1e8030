// Unnamed files are made with O_TMPFILE and linked through their /proc entry.
#include "os/unnamed_posix.h"

#if KESTREL_LINUX
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kestrel {

namespace {

// An unnamed file is linked into place through its /proc entry; without /proc
// only a privileged process could, so the file gets a name from the start instead.
bool can_link_unnamed()
{
    static int state = -1;
    if (state < 0)
        state = access("/proc/self/fd", X_OK) == 0 ? 1 : 0;
    return state == 1;
}

}  // namespace

int open_unnamed(int directory_fd, mode_t mode)
{
    if (!can_link_unnamed()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return openat(directory_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

bool unnamed_unsupported(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

bool link_unnamed(int fd, int directory_fd, const char* name)
{
    // The number is written by hand: the first snprintf of a run costs it
    // more page faults than the rest of a small file's conversion.
    char proc_path[32] = "/proc/self/fd/";
    char digits[12];
    int count = 0;
    for (unsigned rest = static_cast<unsigned>(fd); count == 0 || rest != 0; rest /= 10)
        digits[count++] = static_cast<char>('0' + rest % 10);
    char* at = proc_path + sizeof "/proc/self/fd/" - 1;
    while (count > 0)
        *at++ = digits[--count];
    *at = '\0';
    return linkat(AT_FDCWD, proc_path, directory_fd, name, AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace kestrel
#endif
