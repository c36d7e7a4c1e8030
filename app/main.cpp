/*
 * Prepares descriptors and signal handling before converting; a failed descriptor claim exits with
 * 2, without a message.
 */
#include <cstdio>

#include "app/conversion.h"
#include "os/process.h"
#include "os/sink.h"

int main(int argc, char* argv[])
{
    if (!kestrel::claim_standard_descriptors())
        return 2;
    kestrel::survive_file_size_limit();
    kestrel::install_signal_cleanup();
    return kestrel::run_conversion(argc, argv, stderr);
}
