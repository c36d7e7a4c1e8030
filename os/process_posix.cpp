// The process's start on POSIX systems: one poll over the standard descriptors, and SIGXFSZ ignored.
#include "os/process.h"

#include <fcntl.h>
#include <poll.h>

#include <csignal>

namespace kestrel {

bool claim_standard_descriptors()
{
    // One poll asks after all three: a closed one answers POLLNVAL.
    pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    if (poll(standard, 3, 0) < 0)
        return false;
    for (int fd = 0; fd <= 2; ++fd) {
        if ((standard[fd].revents & POLLNVAL) != 0 && open("/dev/null", O_RDWR) != fd)
            return false;
    }
    return true;
}

void survive_file_size_limit()
{
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace kestrel
