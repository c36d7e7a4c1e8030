// Unnamed files are made with O_TMPFILE and linked through their /proc entry.
#include "os/unnamed_posix.h"

#if KESTREL_LINUX
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc_path, directory_fd, name, AT_SYMLINK_FOLLOW) == 0;
}
#endif
