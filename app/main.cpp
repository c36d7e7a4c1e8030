#include <fcntl.h>
#include <poll.h>

#include <csignal>
#include <cstdio>

#include "app/conversion.h"
#include "os/sink.h"

int main(int argc, char* argv[])
{
    // A standard descriptor closed by the caller is taken by /dev/null, so that
    // no file opened later gets its number and is written as if it were it.
    // One poll asks after all three: a closed one answers POLLNVAL.
    pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    if (poll(standard, 3, 0) < 0)
        return 2;
    for (int fd = 0; fd <= 2; ++fd) {
        if ((standard[fd].revents & POLLNVAL) != 0 && open("/dev/null", O_RDWR) != fd)
            return 2;
    }
    // Past a file-size limit a write should fail and be reported, with the
    // temporary file cleaned up, rather than kill the process midway.
    std::signal(SIGXFSZ, SIG_IGN);
    install_signal_cleanup();
    return run_conversion(argc, argv, stderr);
}
