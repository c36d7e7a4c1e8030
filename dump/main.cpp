#include <cstdio>

#include "dump/dump.h"

int main(int argc, char* argv[])
{
    return run_dump(argc, argv, stdout, stderr);
}
