// kestrel-dump's front end: from the argument vector, through the files it names, to an exit status.
#ifndef KESTREL_DUMP_FRONT_END_H
#define KESTREL_DUMP_FRONT_END_H

#include <cstdio>

namespace kestrel {

/// Runs one kestrel-dump command and returns its exit status.
int run_dump(int argc, char* argv[], std::FILE* out, std::FILE* err);

}  // namespace kestrel

#endif
