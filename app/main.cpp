#include <cstdio>

#include "app/conversion.h"
#include "os/process.h"
#include "os/sink.h"

int main(int argc, char* argv[])
{
    if (!claim_standard_descriptors())
        return 2;
    survive_file_size_limit();
    install_signal_cleanup();
    return kestrel::run_conversion(argc, argv, stderr);
}
