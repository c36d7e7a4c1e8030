#include <csignal>
#include <cstdio>

#include "app/conversion.h"

int main(int argc, char* argv[])
{
    // Past a file-size limit a write should fail and be reported, with the
    // temporary file cleaned up, rather than kill the process midway.
    std::signal(SIGXFSZ, SIG_IGN);
    return run_conversion(argc, argv, stderr);
}
