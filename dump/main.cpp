/*
 * Passes the arguments and standard streams to run_dump and returns its status.
 */
#include <cstdio>

#include "dump/front_end.h"

int main(int argc, char* argv[])
{
    return kestrel::run_dump(argc, argv, stdout, stderr);
}
